/*
 * Loops over single system calls, each going on where the last one stopped, until all bytes are
 * moved, a call moves none, or an error other than an interruption comes back.
 */
#include "file_io.h"

#include "platform/space.h"

namespace kelvaro {

IoError pread_full(int fd, void* buffer, std::size_t count, std::uint64_t offset,
                   std::size_t& got) {
  auto* out = static_cast<char*>(buffer);
  got = 0;
  while (got < count) {
    std::size_t n = 0;
    if (const IoError error = read_once(fd, out + got, count - got, offset + got, n)) {
      if (error.is(IoError::Kind::interrupted)) continue;
      return error;
    }
    // The end of the file is no error: the caller learns of it from `got` alone.
    if (n == 0) break;
    got += n;
  }
  return {};
}

IoError pwrite_full(int fd, const void* buffer, std::size_t count, std::uint64_t offset,
                    std::size_t& written) {
  const auto* in = static_cast<const char*>(buffer);
  written = 0;
  while (written < count) {
    // What a write past the end skips is a gap, which reads as zeros: like
    // the source's holes, it is to take no space.
    keep_gap_a_hole(fd, offset + written);
    std::size_t n = 0;
    if (const IoError error = write_once(fd, in + written, count - written, offset + written, n)) {
      if (error.is(IoError::Kind::interrupted)) continue;
      return error;
    }
    if (n == 0) return IoError::wrote_nothing();
    written += n;
  }
  return {};
}

IoError write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t n = 0;
    // Only the pointer and the size advance here, as the descriptor's own position moves with each
    // write.
    if (const IoError error = write_here_once(fd, in, size, n)) {
      if (error.is(IoError::Kind::interrupted)) continue;
      return error;
    }
    if (n == 0) return IoError::wrote_nothing();
    in += n;
    size -= n;
  }
  return {};
}

IoError extend_to(int fd, std::uint64_t length) {
  // Length 0 must return early, or `length - 1` would wrap around. A length that cannot be had
  // counts as 0 and so leads to the write.
  if (length == 0 || current_length(fd, 0) >= length) return {};
  const char zero = 0;
  std::size_t written = 0;
  // Growing 1000 bytes to 4096 writes one byte at 4095.
  return pwrite_full(fd, &zero, 1, length - 1, written);
}

}  // namespace kelvaro
