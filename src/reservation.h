// Protecting the destination around the copy: the file-size limit, the
// space reserved for the block, and putting the length back after a
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_io.h"

namespace kelvaro {

// The destination's state before the run touched it, and what is needed
// to put its length back after a failure.
struct Destination {
  const char* path;
  OpenedFile& file;
  std::uint64_t original_length;
};

// A half-open byte range [begin, end) of the destination.
struct ByteRange {
  std::uint64_t begin;
  std::uint64_t end;
};

// Puts the destination's length back when a failed run may have grown it.
// Truncating to the original length also frees the blocks a reservation
// left past the end, even when the length never changed. Returns whether
// the length is now the original one; `*error` receives the errno when
// setting it failed, and 0 otherwise.
bool restore_length(const Destination& destination, std::uint64_t block_end, int* error);

// Returns EFBIG when the block would end past the process's file-size
// limit, otherwise 0. Checked before any write, since a reservation does
// not see that limit and a write past it would fail half-way.
int check_file_size_limit(const Destination& destination, std::uint64_t block_end);

// Space reserved for the block in the destination, and how to give back
// what the block did not use.
class Reservation {
 public:
  explicit Reservation(const Destination& destination) : destination_(destination) {}

  // Reserves the block's range [offset, block_end) so that a lack of space
  // shows before anything is written. Returns 0 when reserved or when the
  // file system cannot reserve, otherwise the errno.
  int reserve(std::uint64_t offset, std::uint64_t block_end);

  // Gives back the reserved space in the holes the block did not write
  // to; the part past the old length goes with restore_length. Holes only
  // ever read as zero bytes, so punching them out changes no content.
  void release_unwritten(ByteRange written) const;

 private:
  // Lists the holes in [begin, end): ranges with no space allocated.
  // Past a bounded number of holes, `reserve_end` is lowered to where
  // tracking stopped.
  void find_holes(std::uint64_t begin, std::uint64_t end, std::uint64_t& reserve_end);
  // Adds [begin, end) to the holes; false once no more can be tracked.
  bool add_hole(std::uint64_t begin, std::uint64_t end, std::uint64_t& reserve_end);
  // The gaps between the file's extents. Preallocated (unwritten) extents
  // are space the user reserved, not holes, though SEEK_HOLE reports them
  // as holes on ext4. False when the file system cannot list extents.
  bool find_holes_by_extents(std::uint64_t begin, std::uint64_t end,
                             std::uint64_t& reserve_end);
  // SEEK_HOLE, for file systems without extent lists (tmpfs, where it
  // counts preallocated pages as data).
  void find_holes_by_seeking(std::uint64_t begin, std::uint64_t end,
                             std::uint64_t& reserve_end);
  // Reserves [begin, end) keeping the file's size; 0 also when the file
  // system cannot reserve, otherwise the errno.
  int allocate(std::uint64_t begin, std::uint64_t end);
  // Deallocates [begin, end), which must read as zero bytes already.
  void punch(std::uint64_t begin, std::uint64_t end) const;

  const Destination& destination_;
  std::vector<ByteRange> holes_;
};

}  // namespace kelvaro
