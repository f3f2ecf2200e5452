# Cross build for 32-bit x86 Linux with Debian's i686 cross compilers
# (g++-i686-linux-gnu); the binaries run natively on an x86-64 kernel.
# GoogleTest comes from Debian's i386 multiarch package libgtest-dev:i386
# (after `dpkg --add-architecture i386`), which installs under
# /usr/lib/i386-linux-gnu and shares its headers in /usr/include, a
# directory the cross compiler already searches last.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Debian's multiarch name for i386: find_package and find_library look in
# <prefix>/lib/i386-linux-gnu, never in the host's x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# The cross compiler's own C library and headers.
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
# Programs (strace, mkfs, ...) run on the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Libraries, headers and packages: the cross root first, then the host's
# prefixes, where multiarch packages for i386 live (/usr/lib/i386-linux-gnu).
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# `cpack -G DEB` in this build tree labels the package for i386, not for the
# host's architecture, which dpkg would report.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)

# pkg-config (for libfuse3, whose tests need it) reads the i386 packages'
# files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
