# orvi_zstd: the zstd library that orvictl compresses device images with. A native build links
# Debian's libzstd (libzstd-dev); a cross build (win32, armhf), for whose target Debian ships no
# libzstd, compiles the same library from Debian's source of the installed version, which
# scripts/setup.sh puts in ORVI_ZSTD_SOURCE_DIR (scripts/zstd_source.sh). Both hosts' orvictl
# then read every image.
if(TARGET orvi_zstd)
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ORVI_LIBZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
  add_library(orvi_zstd INTERFACE)
  target_link_libraries(orvi_zstd INTERFACE PkgConfig::ORVI_LIBZSTD)
  return()
endif()

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(orvi_zstd_default_source "$ENV{XDG_CACHE_HOME}/wce_orvi/libzstd-source")
else()
  set(orvi_zstd_default_source "$ENV{HOME}/.cache/wce_orvi/libzstd-source")
endif()
set(ORVI_ZSTD_SOURCE_DIR "${orvi_zstd_default_source}" CACHE PATH
    "Debian's source of libzstd, for cross builds (scripts/zstd_source.sh puts it there)")
if(NOT EXISTS "${ORVI_ZSTD_SOURCE_DIR}/lib/zstd.h")
  message(FATAL_ERROR "no libzstd source in ${ORVI_ZSTD_SOURCE_DIR}: run scripts/setup.sh "
                      "(or set ORVI_ZSTD_SOURCE_DIR)")
endif()
file(GLOB orvi_zstd_sources ${ORVI_ZSTD_SOURCE_DIR}/lib/common/*.c ${ORVI_ZSTD_SOURCE_DIR}/lib/compress/*.c
     ${ORVI_ZSTD_SOURCE_DIR}/lib/decompress/*.c)
add_library(orvi_zstd STATIC ${orvi_zstd_sources})
# Single-threaded, no assembly, none of the library's own warnings among the project's.
target_compile_definitions(orvi_zstd PRIVATE ZSTD_DISABLE_ASM XXH_NAMESPACE=ZSTD_)
target_compile_options(orvi_zstd PRIVATE -w -O2)
target_include_directories(orvi_zstd SYSTEM INTERFACE ${ORVI_ZSTD_SOURCE_DIR}/lib)
