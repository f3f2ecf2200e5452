// The space a file has allocated: listing it, reserving it and freeing it.
// What a file system cannot do, these say (IoError::unsupported(),
// MapStatus::not_supported), and the callers then do without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_range.h"
#include "platform/io_error.h"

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

// Where the file's next run of data at or after `offset` begins, and
// where it ends, by SEEK_DATA and SEEK_HOLE.
struct DataSeek {
  enum class Status {
    found,       // `data` is the run (clipped to the end asked for)
    only_holes,  // nothing but holes from `offset` to the end of the file
    unknown,     // the file or the system cannot tell: count it all as data
  };
  Status status = Status::unknown;
  ByteRange data;
};

DataSeek seek_data(int fd, std::uint64_t offset, std::uint64_t end);

// One seek, where the next data (SEEK_DATA) or the next hole (SEEK_HOLE)
// at or after `offset` begins. A hole is always found: the end of the file
// is one.
enum class SeekFor { data, hole };
struct SeekFound {
  enum class Status {
    found,    // at `offset`
    none,     // no data at or after the offset asked (it may be past the end)
    unknown,  // the file or the system cannot tell
  };
  Status status = Status::unknown;
  std::uint64_t offset = 0;
};

SeekFound seek_next(int fd, std::uint64_t offset, SeekFor what);

// The unit in which the file system allocates this file's space where it
// is larger than the file system's block (an extent size hint on XFS); 0
// when it is the block or cannot be told.
std::uint64_t allocation_unit(int fd);

// The space the file has allocated, in 512-byte blocks (st_blocks); 0 when
// it cannot be told.
std::uint64_t allocated_blocks(int fd);

// Whether the file system writes every overwritten block of this file to a
// new place (btrfs, but for a file marked to be overwritten in place): an
// overwrite then needs as much room as writing the data anew.
bool overwrites_in_new_blocks(int fd);

// Whether `bytes` more may still be allocated on the file system `fd` lies
// on, as an unprivileged user may: no_space where they may not; nothing
// where the system does not say.
IoError room_for(int fd, std::uint64_t bytes);

// Allocates `range` without changing the file's length, in one call that
// a signal does not cut short; unsupported where the file system cannot.
IoError allocate_keeping_length(int fd, ByteRange range);

// Frees the space of `range`, which then reads as zero bytes; unsupported
// where the file system cannot.
IoError punch_hole(int fd, ByteRange range);

// Makes `range` read as zero bytes and keeps its space allocated;
// unsupported where the file system cannot.
IoError zero_keeping_space(int fd, ByteRange range);

// Before a write at `offset`, which may lie past the file's end: sees that
// the gap such a write leaves stays a hole, which reads as zero bytes and
// takes no space, where the file system would otherwise write the zeros
// out (NTFS, in a file that is not sparse, where the gap is at least the
// unit a sparse file allocates in). Nothing where a gap is a hole anyway.
void keep_gap_a_hole(int fd, std::uint64_t offset);

// Makes `range` of a block device read as zero bytes by the device's own
// command (WRITE ZEROES; a loop device passes it on to its backing file),
// or by the system writing zeros itself, never by a discard, which not
// every device reads back as zeros. The range lies on whole 4 KiB. An
// error means nothing is promised, and the caller writes the zeros.
IoError zero_device_range(int fd, ByteRange range);

}  // namespace kelvaro
