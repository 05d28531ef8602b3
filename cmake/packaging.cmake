# What `cmake --install` puts in a prefix for client developers: the library with its versioned
# SONAME, the remote client library beside it (where the library's loader looks for it), the C
# header, the module-definition file of the device build, orvictl when it is built, a CMake
# package (find_package(wce_orvi) gives wce_orvi::wce_orvi) and a pkg-config file. Both package
# files find the prefix from their own location, so the installed tree may be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVI_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wce_orvi)

install(TARGETS wce_orvi EXPORT wce_orviTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Loaded at run time as "vandrel.dll", never linked: not part of the exported targets. The test
# variants stay in the build tree.
install(TARGETS vandrel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/wce_orvi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/wce_orvi.def DESTINATION ${CMAKE_INSTALL_DATADIR}/wce_orvi)
if(TARGET orvictl)
  install(TARGETS orvictl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT wce_orviTargets NAMESPACE wce_orvi:: DESTINATION ${ORVI_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/wce_orviConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/wce_orviConfig.cmake
  INSTALL_DESTINATION ${ORVI_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/wce_orviConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/packaging/wce_orviConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/wce_orviConfigVersion.cmake
  DESTINATION ${ORVI_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix relative to ${pcfiledir} when the folders are relative to the prefix,
# as GNUInstallDirs makes them; absolute folders are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ORVI_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ORVI_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ORVI_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH ORVI_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" ORVI_PC_UP "${ORVI_PC_UP}")
  set(ORVI_PC_PREFIX "\${pcfiledir}/${ORVI_PC_UP}")
  set(ORVI_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ORVI_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/wce_orvi.pc.in ${PROJECT_BINARY_DIR}/packaging/wce_orvi.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/wce_orvi.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
