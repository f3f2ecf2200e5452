// Which parts of a file have space allocated, for giving back after a
// failed run only the space the run itself took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_range.h"

namespace kelvaro {

enum class MapStatus {
  listed,         // `extents` holds every allocated range
  not_supported,  // the file system keeps no extent list (tmpfs)
  failed,         // the list could not be read in full; trust none of it
};

// Lists the ranges of [begin, end) in which the file has space allocated:
// data, preallocated (unwritten) or delayed extents, clipped to the range.
// The range's dirty pages are written out first, so that data whose place
// on disk is not chosen yet (delayed allocation, copy-on-write) is listed
// too. More than `max_extents` extents count as a failure.
MapStatus list_allocated(int fd, std::uint64_t begin, std::uint64_t end,
                         std::size_t max_extents, std::vector<ByteRange>& extents);

// Appends the ranges of [begin, end) that SEEK_HOLE reports as holes, up to
// `max_holes` of them; returns false when there were more. These read as
// zero bytes but may hold preallocated space (ext4, tmpfs).
bool list_seek_holes(int fd, std::uint64_t begin, std::uint64_t end, std::size_t max_holes,
                     std::vector<ByteRange>& holes);

// The space the file has allocated, in 512-byte blocks (st_blocks); 0 when
// it cannot be told.
std::uint64_t allocated_blocks(int fd);

}  // namespace kelvaro
