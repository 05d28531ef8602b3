# CLI11 and nlohmann-json, the header-only packages of orvictl and its tests, as the build
# machine's Debian packages install them (into /usr/include): the same headers for every host.
# A cross compiler must not see the build machine's /usr/include whole, whose C library is not
# the target's, so a cross build sees them through a folder of its own that holds links to
# their two header folders alone.
find_package(CLI11 CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_package(nlohmann_json CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)
if(CMAKE_CROSSCOMPILING)
  set(ORVI_HEADER_ONLY_FOLDER ${CMAKE_BINARY_DIR}/header_only)
  file(MAKE_DIRECTORY ${ORVI_HEADER_ONLY_FOLDER})
  set(header_only_targets CLI11::CLI11 nlohmann_json::nlohmann_json)
  set(header_only_folders CLI nlohmann)
  foreach(package_target header_folder IN ZIP_LISTS header_only_targets header_only_folders)
    get_target_property(package_includes ${package_target} INTERFACE_INCLUDE_DIRECTORIES)
    set(found_folder "")
    foreach(include_folder IN LISTS package_includes)
      if(NOT found_folder AND IS_DIRECTORY ${include_folder}/${header_folder})
        set(found_folder ${include_folder}/${header_folder})
      endif()
    endforeach()
    if(NOT found_folder)
      message(FATAL_ERROR "${package_target}: no folder ${header_folder} in ${package_includes}")
    endif()
    file(CREATE_LINK ${found_folder} ${ORVI_HEADER_ONLY_FOLDER}/${header_folder} SYMBOLIC)
    set_target_properties(${package_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ORVI_HEADER_ONLY_FOLDER})
  endforeach()
endif()
