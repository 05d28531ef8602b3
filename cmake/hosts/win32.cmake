# The Win32 host: the device's OS played by named file mappings, kernel objects and threads of
# the Windows API (src/platform/win32), built as the 32-bit DLL with mingw-w64 and tested under
# Wine (cmake/i686-w64-mingw32.cmake). docs/hosts.md lists what a host supplies.

# The host layer's sources (its own folder, and what the hosts that play the device share), and
# what it links from its OS: kernel32 comes with every program.
file(GLOB ORVI_HOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32/*.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/host_common/*.cpp)
set(ORVI_HOST_LIBS "")

# The remote client library (vandrel.dll) and what it links.
set(ORVI_HOST_VANDREL_SOURCE ${PROJECT_SOURCE_DIR}/remote/vandrel_win32.cpp)
set(ORVI_HOST_VANDREL_LIBS "")

# The test support's processes, and the compile options of the test programs, helpers and model
# check: they take what they need of POSIX (setenv, unsetenv, binary standard output) from a
# header.
file(GLOB ORVI_HOST_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/win32/*.cpp)
set(ORVI_TEST_HOST_OPTIONS -include ${PROJECT_SOURCE_DIR}/tests/support/win32/posix_host.h)
# The tests that need what only Linux has (tests/CMakeLists.txt lists them) are left out; the
# host's own tests lie in tests/win32.
set(ORVI_HOST_RUNS_LINUX_ONLY_TESTS OFF)
