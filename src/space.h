// The space a file has allocated: listing it, reserving it and freeing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "byte_range.h"
#include "file_io.h"

namespace kelvaro {

enum class MapStatus {
  listed,         // every allocated range was listed
  not_supported,  // the file system keeps no extent list (tmpfs)
  failed,         // the list could not be read in full; trust none of it
  // Writing the range's dirty pages out failed: bytes written to the file
  // did not reach it, which the caller reports as the write failure it is.
  write_back_failed,
};

// Which extents list_allocated lists.
enum class Extents {
  any,     // data, preallocated (unwritten) and delayed
  placed,  // not delayed ones: past the end, those are the file system's
           // own speculative preallocation
  written  // all but preallocated (unwritten) ones: what may hold data
};

// Lists the ranges of `range` in which the file has space allocated, of the
// kinds `kinds` says, clipped to the range. The range's dirty pages are
// written out first, so that data whose place on disk is not chosen yet
// (delayed allocation, copy-on-write) is listed as such; where that fails,
// `write_back_error` receives why. More than `max_extents` extents count as
// a failure.
MapStatus list_allocated(int fd, ByteRange range, std::size_t max_extents, Extents kinds,
                         std::vector<ByteRange>& extents, IoError& write_back_error);


// Appends the ranges of `range` that SEEK_HOLE reports as holes, up to
// `max_holes` of them; false when there were more. They read as zero bytes
// but may hold preallocated space (ext4, XFS, btrfs, tmpfs).
bool list_seek_holes(const OpenedFile& file, ByteRange range, std::size_t max_holes,
                     std::vector<ByteRange>& holes);

// The next range of data at or after `offset` and before `end`, by
// SEEK_DATA and SEEK_HOLE; empty when the rest up to `end` is a hole. A
// file that cannot seek for data (a device) is data throughout, and so is
// one on FUSE: there the daemon answers from what has been written back,
// so data still in the page cache would look like a hole.
ByteRange next_data(const OpenedFile& file, std::uint64_t offset, std::uint64_t end);

// How many bytes of `range` are in the page cache, by cachestat(2); none
// where the kernel cannot tell (before Linux 6.5).
std::optional<std::uint64_t> cached_bytes(int fd, ByteRange range);

// Whether more than `bytes` of `range` hold data that is not in the page
// cache; false where the kernel cannot tell what is cached.
bool uncached_data_exceeds(const OpenedFile& file, ByteRange range, std::uint64_t bytes);

// Whether at least `bytes` of `range` hold data, by SEEK_DATA.
bool holds_data(const OpenedFile& file, ByteRange range, std::uint64_t bytes);

// The space the file has allocated, in 512-byte blocks (st_blocks); 0 when
// it cannot be told.
std::uint64_t allocated_blocks(int fd);

// Allocates `range` without changing the file's length, in one call that
// a signal does not cut short. EOPNOTSUPP means the file system cannot.
IoError allocate_keeping_length(int fd, ByteRange range);

// Frees the space of `range`, which then reads as zero bytes. EOPNOTSUPP
// means the file system cannot.
IoError punch_hole(int fd, ByteRange range);

// Makes `range` read as zero bytes and keeps its space allocated.
// EOPNOTSUPP means the file system cannot.
IoError zero_keeping_space(int fd, ByteRange range);

}  // namespace kelvaro
