# Cross build for 32-bit ARM Linux (ARMv7, hard-float ABI, as on small
# boards) with Debian's cross compilers (g++-arm-linux-gnueabihf). The
# binaries run here under qemu-user (qemu-arm); the tool is linked
# statically, so qemu needs no ARM C library to start it. Tests are not
# built for ARM: the host's end-to-end suites run this build of the tool
# (KELVARO_TEST_TOOL, KELVARO_TEST_EMULATOR; .ci/steps/arm.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Debian's multiarch name for armhf.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The cross compiler's own C library and headers, and nothing of the
# host's: there are no armhf packages on this machine to find.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What CMake runs of the build (tests, try_run) goes through qemu; -L
# gives it the cross C library, which a dynamically linked build
# (KELVARO_STATIC_RUNTIME=OFF) loads.
find_program(KELVARO_QEMU_ARM qemu-arm)
if(KELVARO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVARO_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()

# `cpack -G DEB` in this build tree labels the package for armhf.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
