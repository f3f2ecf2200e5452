// Moves a block of bytes between two open files in bounded memory.
#pragma once

#include <cstdint>

namespace kelvaro {

// How the bytes are moved. `automatic` picks the fastest path for the pair
// of files and the block's size; the others force one path (still falling
// back to `buffered` when the kernel says the path is not supported, or a
// thread cannot be started), which the tests use.
enum class CopyMethod : unsigned {
  automatic = 0,
  buffered = 1u << 0,         // pread/pwrite through one fixed buffer
  copy_file_range = 1u << 1,  // in-kernel copy with explicit offsets
  sendfile = 1u << 2,         // in-kernel copy to the destination's position
  mapped = 1u << 3,           // pwrite from a mapping of the source
  pipelined = 1u << 4,        // pread on a second thread ahead of pwrite
};

struct CopyRequest {
  int source_fd = -1;
  int destination_fd = -1;
  std::uint64_t source_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t destination_offset = 0;
  // Both descriptors name the same file; the kernel paths then move pieces
  // no larger than the distance between the two ranges.
  bool same_file = false;
};

enum class CopyFailure {
  none,
  read_failed,    // reading the source failed (error holds errno)
  source_ended,   // the source ended before the block did
  write_failed,   // writing the destination failed (error holds errno)
  copy_failed,    // an in-kernel copy failed and cannot tell which side
};

struct CopyOutcome {
  CopyFailure failure = CopyFailure::none;
  int error = 0;
  // The part of the block, relative to its first byte, that writes may have
  // changed in the destination: [touched_begin, touched_end).
  std::uint64_t touched_begin = 0;
  std::uint64_t touched_end = 0;
  // The CopyMethod bits of every path that moved bytes or was tried.
  unsigned methods_used = 0;

  bool ok() const { return failure == CopyFailure::none; }
};

// Copies `request.length` bytes from the source at `source_offset` to the
// destination at `destination_offset`. The result is the same as reading
// the whole block before writing any of it, also when both descriptors
// refer to one file and the ranges overlap: pieces go front to back when
// the destination offset is below the source offset and back to front
// otherwise. Memory use is bounded by one fixed buffer, ring of buffers or
// mapping window, whatever the block's size.
CopyOutcome copy_block(const CopyRequest& request,
                       CopyMethod method = CopyMethod::automatic);

}  // namespace kelvaro
