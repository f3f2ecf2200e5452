#include "reservation.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "allocation_map.h"

namespace kelvaro {
namespace {

// The most ranges a reservation keeps track of. Past this many, the rest of
// the block's range inside the old length is not reserved, so that memory
// stays bounded however fragmented the destination is.
constexpr std::size_t max_tracked_ranges = 4096;

// Reserves [begin, end) keeping the file's size. Returns 0 when reserved,
// EOPNOTSUPP when the file system cannot reserve, otherwise the errno.
int allocate(int fd, std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return 0;
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(begin),
                     static_cast<off_t>(end - begin)) != 0) {
    switch (errno) {
      case EINTR: continue;
      case EOPNOTSUPP:
      case ENOSYS:
      case ENODEV: return EOPNOTSUPP;
      default: return errno;
    }
  }
  return 0;
}

// Deallocates [begin, end), which must read as zero bytes already.
void punch(int fd, std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return;
  while (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(begin),
                     static_cast<off_t>(end - begin)) != 0 &&
         errno == EINTR) {
  }
}

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// The 512-byte blocks that allocating [begin, end) adds where no page of
// it was allocated before, on a file system that allocates whole pages.
std::uint64_t blocks_for_pages(std::uint64_t begin, std::uint64_t end) {
  const std::uint64_t page = page_size();
  const std::uint64_t first = begin / page;
  const std::uint64_t past_last = (end + page - 1) / page;
  return (past_last - first) * (page / 512);
}

// 0, or what a failed run cannot take back, mapped from a reservation
// error that only means "not supported".
int reservation_error(int error) { return error == EOPNOTSUPP ? 0 : error; }

}  // namespace

int check_file_size_limit(const Destination& destination, std::uint64_t block_end) {
  if (!destination.file.regular) return 0;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 0;
  }
  return block_end > limit.rlim_cur ? EFBIG : 0;
}

int Reservation::reserve(std::uint64_t offset, std::uint64_t block_end) {
  if (!destination_.file.regular) return 0;
  const std::uint64_t inside_end = std::min(block_end, destination_.original_length);
  if (offset < inside_end) {
    if (const int error = reserve_inside(offset, inside_end)) return reservation_error(error);
  }
  if (block_end > destination_.original_length) {
    return reservation_error(
        reserve_past_end(std::max(offset, destination_.original_length), block_end));
  }
  return 0;
}

bool Reservation::record_own(std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return true;
  if (!own_holes_.empty() && own_holes_.back().end == begin) {
    own_holes_.back().end = end;
    return true;
  }
  if (own_holes_.size() >= max_tracked_ranges) return false;
  own_holes_.push_back({begin, end});
  return true;
}

// Inside the old length only holes take new space. SEEK_HOLE finds every
// range that might be one without missing data; which of them hold no
// space at all is then proved by the extent list or by counting.
int Reservation::reserve_inside(std::uint64_t begin, std::uint64_t end) {
  const int fd = destination_.file.fd.get();
  std::vector<ByteRange> candidates;
  list_seek_holes(fd, begin, end, max_tracked_ranges, candidates);
  if (candidates.empty()) return 0;

  std::vector<ByteRange> allocated;
  const MapStatus status = list_allocated(fd, candidates.front().begin, candidates.back().end,
                                          max_tracked_ranges, allocated);
  std::size_t next_extent = 0;
  for (const ByteRange& candidate : candidates) {
    if (status == MapStatus::listed) {
      // Reserve only the gaps between extents: the rest is the user's.
      std::uint64_t position = candidate.begin;
      while (position < candidate.end) {
        while (next_extent < allocated.size() && allocated[next_extent].end <= position) {
          ++next_extent;
        }
        const std::uint64_t gap_end = next_extent < allocated.size()
                                          ? std::min(allocated[next_extent].begin, candidate.end)
                                          : candidate.end;
        if (position < gap_end) {
          // Space that could not be recorded could not be given back.
          if (!record_own(position, gap_end)) return 0;
          // A failed reservation may have allocated part of the gap, which
          // held nothing before, so all of it is the run's to give back.
          if (const int error = allocate(fd, position, gap_end)) return error;
        }
        position = next_extent < allocated.size()
                       ? std::max(gap_end, std::min(allocated[next_extent].end, candidate.end))
                       : candidate.end;
      }
    } else if (status == MapStatus::not_supported) {
      if (const int error = reserve_counted(candidate)) return error;
    } else {
      // The extent list broke off: nothing can be proved, so nothing is
      // recorded as the run's own, and all of it stays allocated.
      if (const int error = allocate(fd, candidate.begin, candidate.end)) return error;
    }
  }
  return 0;
}

// Without an extent list, a range is proved empty before only when
// reserving it added a block for every page of it. Reserving in steps of
// this size keeps what a range that was partly preallocated leaves
// unproved small.
constexpr std::uint64_t counted_step = std::uint64_t{1} << 20;

int Reservation::reserve_counted(ByteRange candidate) {
  const int fd = destination_.file.fd.get();
  for (std::uint64_t position = candidate.begin; position < candidate.end;) {
    const std::uint64_t step_end =
        std::min(candidate.end, (position / counted_step + 1) * counted_step);
    // Space that could not be recorded could not be given back.
    if (own_holes_.size() >= max_tracked_ranges) return 0;
    const std::uint64_t before = allocated_blocks(fd);
    if (const int error = allocate(fd, position, step_end)) return error;
    if (allocated_blocks(fd) - before == blocks_for_pages(position, step_end)) {
      record_own(position, step_end);
    }
    position = step_end;
  }
  return 0;
}

int Reservation::reserve_past_end(std::uint64_t begin, std::uint64_t end) {
  const int fd = destination_.file.fd.get();
  past_end_listed_ =
      list_allocated(fd, destination_.original_length, std::numeric_limits<std::uint64_t>::max(),
                     max_tracked_ranges, allocated_past_end_) == MapStatus::listed;
  const std::uint64_t before = allocated_blocks(fd);
  const int error = allocate(fd, begin, end);
  if (error == EOPNOTSUPP) return error;
  const std::uint64_t after = allocated_blocks(fd);
  own_blocks_past_end_ = after > before ? after - before : 0;
  return error;
}

RollbackResult Reservation::roll_back(ByteRange written) {
  RollbackResult result;
  if (!destination_.file.regular) {
    result.length_is_original = false;
    return result;
  }
  const int fd = destination_.file.fd.get();
  for (const ByteRange& hole : own_holes_) {
    punch(fd, hole.begin, std::min(hole.end, written.begin));
    punch(fd, std::max(hole.begin, written.end), hole.end);
  }

  struct stat st {};
  const bool grew = ::fstat(fd, &st) == 0 &&
                    static_cast<std::uint64_t>(st.st_size) > destination_.original_length;
  // A reservation past the end that added nothing (it failed, and the file
  // system undid it) leaves nothing to give back there.
  if (!grew && own_blocks_past_end_ == 0) return result;
  // Setting the length, even to the same one, frees all space past it.
  const std::uint64_t before = allocated_blocks(fd);
  while (::ftruncate(fd, static_cast<off_t>(destination_.original_length)) != 0) {
    if (errno != EINTR) {
      result.length_is_original = false;
      result.length_error = errno;
      return result;
    }
  }
  const std::uint64_t after = allocated_blocks(fd);
  if (past_end_listed_) {
    for (const ByteRange& range : allocated_past_end_) {
      const int error = reservation_error(allocate(fd, range.begin, range.end));
      if (error != 0 && result.preallocation_error == 0) result.preallocation_error = error;
    }
  } else if (before > after && before - after > own_blocks_past_end_) {
    // Without an extent list only the amount is known: give it back from
    // the old end on, where preallocated space past the end begins.
    const std::uint64_t page = page_size();
    const std::uint64_t from = (destination_.original_length + page - 1) / page * page;
    result.preallocation_error = reservation_error(
        allocate(fd, from, from + (before - after - own_blocks_past_end_) * 512));
  }
  return result;
}

}  // namespace kelvaro
