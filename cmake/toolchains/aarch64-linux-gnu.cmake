# Cross build for 64-bit ARM Linux (AArch64, as on small boards) with
# Debian's cross compilers (g++-aarch64-linux-gnu). The binaries run here
# under qemu-user (qemu-aarch64); the tool is linked statically, so qemu
# needs no ARM C library to start it. Tests are not built for ARM: the
# host's end-to-end suites run this build of the tool (KELVARO_TEST_TOOL,
# KELVARO_TEST_EMULATOR; .ci/steps/arm.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's multiarch name for arm64.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The cross compiler's own C library and headers, and nothing of the
# host's: there are no arm64 packages on this machine to find.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What CMake runs of the build (tests, try_run) goes through qemu; -L
# gives it the cross C library, which a dynamically linked build
# (KELVARO_STATIC_RUNTIME=OFF) loads.
find_program(KELVARO_QEMU_AARCH64 qemu-aarch64)
if(KELVARO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVARO_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()

# `cpack -G DEB` in this build tree labels the package for arm64.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
