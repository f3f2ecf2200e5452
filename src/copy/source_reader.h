// How one worker of the parallel method reads the source: through a
// descriptor of its own, so that its reads keep a read-ahead of their own;
// or, where the source is a block device read past its page cache, through
// the one descriptor the workers share for that (O_DIRECT), in whole blocks
// of the device, into the destination's mapping where it lies on them and
// into a buffer of the reader's own elsewhere. A direct read that fails is
// made again through the page cache, which then serves the rest of the
// worker's reads. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/aligned_buffer.h"
#include "platform/files.h"
#include "platform/io_error.h"

namespace kelvaro::copy {

// The descriptor that reads a device past its page cache, and the blocks
// its reads lie on; fd -1 where the source is read through the cache.
struct DirectSource {
  int fd = -1;
  std::uint64_t alignment = 0;
};

class SourceReader {
 public:
  // One read() gets at most `largest_read` bytes.
  SourceReader(std::size_t largest_read, DirectSource direct)
      : largest_read_(largest_read), direct_(direct) {}

  // Opens a descriptor of the reader's own on `source`; `fallback` (open
  // while this is in use) where the source cannot be opened again.
  void open(const OpenedFile& source, int fallback);
  // Reads through `fd`, which stays open while this is in use, and not
  // past the page cache.
  void use(int fd);
  // Closes the reader's own descriptor.
  void close();

  // Reads `size` bytes (at most largest_read) at `offset`: `bytes` points at
  // what arrived, `got` bytes, in a buffer of the reader's own that holds
  // them until its next read.
  IoError read(std::uint64_t offset, std::size_t size, const char*& bytes, std::size_t& got);
  // Reads `size` bytes at `offset` into `into`, which may be a mapping of
  // another file: past the page cache only where offset, size and address
  // all lie on the device's blocks.
  IoError read_into(char* into, std::size_t size, std::uint64_t offset, std::size_t& got);

 private:
  bool reads_directly() const { return direct_.fd >= 0; }

  const std::size_t largest_read_;
  DirectSource direct_;
  UniqueFd own_;
  int fd_ = -1;
  AlignedBuffer buffer_;
};

}  // namespace kelvaro::copy
