# Cross build of the device's real form: the 32-bit Windows DLL wce_orvi.dll, on the Win32 platform
# layer (src/platform/win32), with Debian's mingw-w64 (g++-mingw-w64-i686, its posix threading
# variant, which the tests' std::thread needs). Programs run under Wine (wine, wine32:i386;
# scripts/setup.sh --win32 installs them); ctest and gtest_discover_tests start them through
# CMAKE_CROSSCOMPILING_EMULATOR, headless and quiet, in a Wine prefix of the build folder that the
# build makes once (target wine_prefix).
#
#   cmake --preset win32 && cmake --build --preset win32 && ctest --preset win32
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ORVI_CROSS_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVI_CROSS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVI_CROSS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVI_CROSS_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${ORVI_CROSS_TRIPLE}-objdump)

set(ORVI_PLATFORM win32 CACHE STRING "Host layer to build against (cmake/hosts/<host>.cmake)")

# Wine's prefix lives in the build folder; WINEDEBUG=-all keeps Wine's own messages out of the
# tests' output. Linux environment variables reach the Windows programs.
set(ORVI_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${ORVI_WINEPREFIX} wine)
# Wine shows the root of the Linux file system as drive Z:, so a build path /x/y is Z:/x/y there.
set(ORVI_TARGET_PATH_PREFIX "Z:")

set(CMAKE_FIND_ROOT_PATH /usr/${ORVI_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every Windows that runs a 32-bit program today has SSE2 (Windows 8 and later require it): with
# it the compiler moves 64-bit atomics in one instruction (the task lock's holder identity),
# where the x87 unit would go through the stack.
set(CMAKE_C_FLAGS_INIT "-msse2")
set(CMAKE_CXX_FLAGS_INIT "-msse2")

# Everything of mingw's run time (libstdc++, libgcc, winpthreads) is linked in: the DLL and the
# programs need nothing at run time beyond the OS.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
