# The Linux host: the device's OS played by POSIX shared memory, futexes and signals across real
# processes (src/platform/linux). docs/hosts.md lists what a host supplies.

# The host layer's sources (its own folder, and what the hosts that play the device share), and
# what it links from its OS.
file(GLOB ORVI_HOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/linux/*.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/host_common/*.cpp)
set(ORVI_HOST_LIBS ${CMAKE_DL_LIBS} pthread rt)

# The remote client library (libvandrel.so) and what it links.
set(ORVI_HOST_VANDREL_SOURCE ${PROJECT_SOURCE_DIR}/remote/vandrel.cpp)
set(ORVI_HOST_VANDREL_LIBS rt)

# The test support's processes, and the compile options of the test programs, helpers and model
# check: none beyond POSIX itself.
file(GLOB ORVI_HOST_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/linux/*.cpp)
set(ORVI_TEST_HOST_OPTIONS "")
# The tests that need what only Linux has (tests/CMakeLists.txt lists them) run here, labelled
# linux_only.
set(ORVI_HOST_RUNS_LINUX_ONLY_TESTS ON)
