/*
 * Serves one worker's reads of the source, either past the page cache through direct_ or through
 * the cache with fd_. open() or use() has to set fd_ before the first read, because a direct read
 * that fails clears direct_ and is made again on fd_, as are the reads after it. read() lends
 * bytes out of the reader's buffer, while read_into() fills the caller's memory.
 */
#include "source_reader.h"

#include <algorithm>

#include "io/file_io.h"

namespace kelvaro::copy {

void SourceReader::open(const OpenedFile& source, int fallback) {
  own_ = reopen_for_reading(source);
  fd_ = own_.valid() ? own_.get() : fallback;
}

void SourceReader::use(int fd) {
  close();
  direct_ = {};
  fd_ = fd;
}

void SourceReader::close() {
  own_.reset();
  fd_ = -1;
}

IoError SourceReader::read(std::uint64_t offset, std::size_t size, const char*& bytes,
                           std::size_t& got) {
  bytes = nullptr;
  got = 0;
  // Whole blocks hold the bytes asked for, and at most a block more on
  // either side.
  const std::uint64_t unit = reads_directly() ? direct_.alignment : 1;
  // Made on the first read and kept: after a switch to the page cache the reads need less room, so
  // it still fits.
  if (!buffer_) {
    buffer_ = make_aligned_buffer(largest_read_ + 2 * static_cast<std::size_t>(unit),
                                  static_cast<std::size_t>(unit));
  }
  if (!buffer_) return IoError::out_of_memory();
  if (reads_directly()) {
    // With blocks of 4096, 3000 bytes at 5000 become the block from 4096 to 8192, and the bytes
    // asked for start 904 into it.
    const std::uint64_t begin = offset / unit * unit;
    const std::uint64_t end = (offset + size + unit - 1) / unit * unit;
    std::size_t arrived = 0;
    if (!pread_full(direct_.fd, buffer_.get(), static_cast<std::size_t>(end - begin), begin,
                    arrived)) {
      // Nothing arrives past the device's end.
      const auto skipped = static_cast<std::size_t>(offset - begin);
      bytes = buffer_.get() + skipped;
      got = arrived > skipped ? std::min(size, arrived - skipped) : 0;
      return {};
    }
    direct_ = {};
  }
  bytes = buffer_.get();
  return pread_full(fd_, buffer_.get(), size, offset, got);
}

IoError SourceReader::read_into(char* into, std::size_t size, std::uint64_t offset,
                                std::size_t& got) {
  got = 0;
  const std::uint64_t unit = direct_.alignment;
  // reads_directly() is tested first: the alignment is 0 by default, and the remainders would
  // divide by zero.
  if (reads_directly() && offset % unit == 0 && size % unit == 0 &&
      reinterpret_cast<std::uintptr_t>(into) % unit == 0) {
    const IoError error = pread_full(direct_.fd, into, size, offset, got);
    // A page of `into` that cannot be had is the caller's to tell.
    if (!error || error.is(IoError::Kind::bad_address)) return error;
    direct_ = {};
    got = 0;
  }
  return pread_full(fd_, into, size, offset, got);
}

}  // namespace kelvaro::copy
