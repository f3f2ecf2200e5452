# Packages of the tool. `cpack -G DEB` in the `package` preset's tree writes
# kelvaro_<version>_<arch>.deb: /usr/bin/Kelvaro, linked against the system's
# C library as Debian wants, its manual page, copyright and changelog.
# `cpack -G TGZ` in the default tree writes the portable archive, with the
# fully static binary that runs on any Linux of its architecture. In a
# Windows build, plain `cpack` writes kelvaro-<version>-windows-x86_64.zip
# (see the end).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME Kelvaro)
set(CPACK_PACKAGE_VENDOR "Kelvaro developers")
set(KELVARO_PACKAGE_CONTACT "Kelvaro developers <kelvaro@example.org>" CACHE STRING
    "The packages' maintainer, as Name <address>")
set(CPACK_PACKAGE_CONTACT "${KELVARO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "copy a block of bytes from one file into another, in place")
# The extended description: Debian wraps it itself; a line holding only a
# dot is an empty line.
set(CPACK_PACKAGE_DESCRIPTION
"Kelvaro overwrites a range of a destination file with a block of bytes
taken from a source file, given by hexadecimal start and end offsets in the
source and a hexadecimal offset in the destination. The destination is
changed in place: it is never truncated and grows only when the block
reaches past its end, leaving a hole before an offset past the end.
.
Source and destination may be the same file; overlapping ranges come out
as if the block had been copied through a separate buffer. Every check is
made before anything is written, space for the block is reserved first,
and errors are reported with exit status 1.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME
    "kelvaro-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

set(CPACK_DEBIAN_PACKAGE_NAME kelvaro)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out from the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Debian installs manual pages and changelogs compressed; the plain `cmake
# --install` keeps them as they are.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PreparePackage.cmake")
# The build's own objcopy (a cross build's for its target).
set(CPACK_KELVARO_OBJCOPY "${CMAKE_OBJCOPY}")

if(WIN32)
  # A zip that unpacks into one folder holding Kelvaro.exe, README.md, the
  # manual page as text and doc/; nothing to install, no DLLs beside it.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "kelvaro-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_PRE_BUILD_SCRIPTS "")
endif()

include(CPack)
