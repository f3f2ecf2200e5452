// Protecting the destination around the copy: the file-size limit, the
// space reserved for the block, and giving back after a failure exactly
// what the run itself took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_range.h"
#include "file_io.h"

namespace kelvaro {

// The destination's state before the run touched it, and what is needed
// to put its length back after a failure.
struct Destination {
  const char* path;
  OpenedFile& file;
  std::uint64_t original_length;
};

// Returns EFBIG when the block would end past the process's file-size
// limit, otherwise 0. Checked before any write, since a reservation does
// not see that limit and a write past it would fail half-way.
int check_file_size_limit(const Destination& destination, std::uint64_t block_end);

// What giving back after a failed run could not do.
struct RollbackResult {
  bool length_is_original = true;  // false: the length could not be set back
  int length_error = 0;            // errno of the failed ftruncate
  // errno when the space preallocated past the old end could not be
  // preallocated again after setting the length back freed it.
  int preallocation_error = 0;
};

// Space reserved for the block in the destination, and how to give back
// after a failure what this run took and nothing else. Space counts as the
// run's own only where the run can prove it was not allocated before:
// by the file's extent list, read after the range is flushed so that no
// dirty data is missed, or, where the file system has no extent list
// (tmpfs), by the allocation count rising by the whole range. Where
// neither proves it, the space is left allocated: wasted space can be
// recovered, overwritten bytes cannot.
class Reservation {
 public:
  explicit Reservation(const Destination& destination) : destination_(destination) {}

  // Reserves the block's range [offset, block_end) so that a lack of space
  // shows before anything is written. Returns 0 when reserved or when the
  // file system cannot reserve, otherwise the errno.
  int reserve(std::uint64_t offset, std::uint64_t block_end);

  // After a failed run: punches out the holes this run filled, except in
  // `written`, where the block's bytes may now lie, and sets the length
  // back when the run grew it or reserved space past the end. Setting the
  // length frees all space past it, so what the file had allocated past
  // its end before the run is preallocated again.
  RollbackResult roll_back(ByteRange written);

 private:
  int reserve_inside(std::uint64_t begin, std::uint64_t end);
  int reserve_counted(ByteRange candidate);
  int reserve_past_end(std::uint64_t begin, std::uint64_t end);
  // Records [begin, end) as filled by this run; false when no more ranges
  // can be tracked.
  bool record_own(std::uint64_t begin, std::uint64_t end);

  const Destination& destination_;
  // Holes inside the old length that this run filled.
  std::vector<ByteRange> own_holes_;
  // What the file had allocated past its old end before the run: the
  // extents when the file system lists them, otherwise only how much
  // this run's own reservation there added (in 512-byte blocks).
  bool past_end_listed_ = false;
  std::vector<ByteRange> allocated_past_end_;
  std::uint64_t own_blocks_past_end_ = 0;
};

}  // namespace kelvaro
