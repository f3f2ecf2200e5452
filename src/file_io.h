// A thin layer over the POSIX calls that open, measure, read and write files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "unique_fd.h"

namespace kelvaro {

enum class OpenMode { read_only, read_write };

// An open file together with what the copy needs to know about it.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t length = 0;  // measured by seeking to the end
  dev_t device = 0;
  ino_t inode = 0;
  dev_t special_device = 0;  // the device a device file stands for, else 0
  bool regular = false;
};

struct OpenResult {
  OpenedFile file;
  int error = 0;  // errno of the failure; 0 on success
};

// Opens `path` without creating, truncating or appending, and measures it
// by seeking to its end. Never blocks: a FIFO is opened non-blocking and
// then refused because it cannot be measured (ESPIPE). A directory is
// refused with EISDIR even where opening it for reading would succeed.
OpenResult open_and_measure(const char* path, OpenMode mode);

// Reads up to `count` bytes at `offset` into `buffer`, retrying after EINTR
// and short reads until `count` bytes have arrived or the file ends. Returns
// the number read (less than `count` only at the end of the file), or -1
// with errno set.
ssize_t pread_full(int fd, void* buffer, std::size_t count, std::uint64_t offset);

// What pwrite_full returns when a write reports zero bytes written; not an
// errno value, since the system gave no reason.
inline constexpr int error_wrote_nothing = -1;

// Writes `count` bytes at `offset`, retrying after EINTR and short writes.
// Returns 0 when everything was written, otherwise an errno value, or
// error_wrote_nothing for a write that wrote nothing (retrying it could
// loop forever). `*written` receives the number of bytes written before
// any failure.
int pwrite_full(int fd, const void* buffer, std::size_t count,
                std::uint64_t offset, std::size_t* written);

// Writes all of `data` to `fd` at its current position, retrying after
// EINTR and short writes. Returns false if any write fails or writes nothing.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace kelvaro
