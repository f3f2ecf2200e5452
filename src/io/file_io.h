// Whole reads and writes, built on the system's single calls
// (platform/files.h): each retries after an interrupted call and short
// counts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/io_error.h"
#include "platform/files.h"

namespace kelvaro {

// Reads up to `count` bytes at `offset`, retrying after interrupted calls
// and short reads until `count` bytes have arrived or the file ends; `got`
// is less than `count` only at the end of the file.
IoError pread_full(int fd, void* buffer, std::size_t count, std::uint64_t offset,
                   std::size_t& got);

// Writes `count` bytes at `offset`, retrying after interrupted calls and
// short writes; `written` is the number written before any failure.
IoError pwrite_full(int fd, const void* buffer, std::size_t count, std::uint64_t offset,
                    std::size_t& written);

// Writes all of `data` at the descriptor's position, as pwrite_full does.
IoError write_all(int fd, const void* data, std::size_t size);

// Makes the file at least `length` long without ever making it shorter,
// as setting the length could when another run grows the same file
// meanwhile: a zero byte is written at the last offset when the file is
// shorter. That byte must be one the caller may write.
IoError extend_to(int fd, std::uint64_t length);

}  // namespace kelvaro
