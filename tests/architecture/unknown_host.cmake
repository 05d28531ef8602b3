# Configures SOURCE in the scratch folder SCRATCH for a host that has no cmake/hosts file, and
# fails unless configure stops with a message that names it and lists HOSTS, the hosts of the
# build that runs this.
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE} -S ${SOURCE} -B ${SCRATCH} -DORVI_PLATFORM=nohost -DORVI_BUILD_TESTS=OFF
    -DORVI_BUILD_TOOLS=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE ${SCRATCH})
if(result EQUAL 0)
  message(FATAL_ERROR "configure accepted ORVI_PLATFORM=nohost:\n${output}")
endif()
string(REPLACE "," ", " host_list "${HOSTS}")
string(REPLACE "\n" " " flat_output "${output}")
string(REGEX REPLACE " +" " " flat_output "${flat_output}")
if(NOT flat_output MATCHES "ORVI_PLATFORM \"nohost\" is no host of this build; the hosts are: ${host_list}")
  message(FATAL_ERROR "configure stopped without naming the hosts (${host_list}):\n${output}")
endif()
if(NOT host_list MATCHES "linux" OR NOT host_list MATCHES "win32")
  message(FATAL_ERROR "the build found the hosts \"${host_list}\" in ${SOURCE}/cmake/hosts")
endif()
