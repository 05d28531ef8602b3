# Cross build for the device's word size: 32-bit ARM Linux (armhf), with Debian's cross compiler
# (g++-arm-linux-gnueabihf). Test programs run under qemu's user-mode emulator (qemu-user); ctest
# and gtest_discover_tests start them through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake --preset armhf && cmake --build --preset armhf && ctest --preset armhf
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ORVI_CROSS_TRIPLE arm-linux-gnueabihf)
set(ORVI_CROSS_SYSROOT /usr/${ORVI_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${ORVI_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVI_CROSS_TRIPLE}-g++)

# -L: where the emulated dynamic loader and the armhf libraries are found.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${ORVI_CROSS_SYSROOT})

# Libraries and headers of the target come from the cross sysroot; build tools from the host.
# Packages may also come from the host: the header-only ones (CLI11, nlohmann-json) are the same
# for every architecture. GoogleTest is built from source instead (ORVI_GTEST_FROM_SOURCE), since
# the host's libgtest is an x86-64 library.
set(CMAKE_FIND_ROOT_PATH ${ORVI_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# GCC's notes that the argument passing of some standard library types changed in GCC 7.1
# concern mixing objects from before and after that release, which this build never does.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
