// Where a file's data lies and where its holes are, as far as its file
// system tells (platform/space.h): what the copy reads, and what it need
// not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_range.h"
#include "platform/files.h"

namespace kelvaro {

// The next range of data at or after `offset` and before `end`; empty when
// the rest up to `end` is a hole. A file whose holes cannot be told (a
// device, a file system that does not say, or one that would take data not
// yet written back for a hole) is data throughout.
ByteRange next_data(const OpenedFile& file, std::uint64_t offset, std::uint64_t end);

// Appends the ranges of `range` that the file system reports as holes, up
// to `max_holes` of them; false when there were more. They read as zero
// bytes but may hold preallocated space (ext4, XFS, btrfs, tmpfs).
bool list_seek_holes(const OpenedFile& file, ByteRange range, std::size_t max_holes,
                     std::vector<ByteRange>& holes);

// Every hole list_seek_holes found in `range`, in order: one walk of a
// file whose layout has not changed since, handed on so that the next
// look at the same range need not walk it again (on tmpfs each walk reads
// every page's entry).
struct SeekHoles {
  ByteRange range;
  std::vector<ByteRange> holes;
};

// Whether at least `bytes` of `range` hold data.
bool holds_data(const OpenedFile& file, ByteRange range, std::uint64_t bytes);

// Whether more than `bytes` of `range` hold data that is not in memory;
// false where the system cannot tell what is.
bool uncached_data_exceeds(const OpenedFile& file, ByteRange range, std::uint64_t bytes);

}  // namespace kelvaro
