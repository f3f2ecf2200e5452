// What the code every POSIX system shares (src/platform/unix/) offers the
// layers of the systems built on it: linux/, and posix/ for the rest.
#pragma once

#include <cstddef>

#include "platform/files.h"

namespace kelvaro::unix_layer {

// Fills in what open_file measures, for a file already open as `fd`.
IoError describe_open_file(UniqueFd fd, const char* path, OpenedFile& file);

// A named temporary file in temporary_directory(), unlinked at once.
IoError open_unlinked_temporary_file(OpenedFile& file);

// Maps `length` bytes of a writable mapping at `address` in ahead of use
// (WritableMapping::populate); false where the system cannot. linux/ and
// posix/ each have their own.
bool populate_ahead(char* address, std::size_t length);

}  // namespace kelvaro::unix_layer

namespace kelvaro {

// What the system says of the file system `fd` lies on; linux/ and posix/
// each have their own.
FileSystemTraits file_system_of(int fd);

}  // namespace kelvaro
