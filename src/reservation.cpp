#include "reservation.h"

#include <linux/magic.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "space.h"

namespace kelvaro {
namespace {

// The most ranges a reservation keeps track of. Past this many holes, the
// rest of the block's range inside the old length is not reserved, so that
// memory stays bounded however fragmented the destination is.
constexpr std::size_t max_tracked_ranges = 4096;

// Without an extent list, reserving in steps of this size keeps what a
// range that was partly preallocated before leaves unproved small.
constexpr std::uint64_t counting_step = std::uint64_t{1} << 20;

constexpr std::uint64_t whole_file_end = std::numeric_limits<std::uint64_t>::max();

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// The 512-byte blocks that allocating `range` adds where none of its pages
// held space, on a file system that allocates whole pages.
std::uint64_t blocks_for_pages(ByteRange range) {
  const std::uint64_t page = page_size();
  return ((range.end + page - 1) / page - range.begin / page) * (page / 512);
}

// The parts of `candidates` that no extent in `allocated` covers; both are
// in order. False when there are more than can be tracked.
bool gaps_between(const std::vector<ByteRange>& candidates,
                  const std::vector<ByteRange>& allocated, std::vector<ByteRange>& gaps) {
  std::size_t next = 0;
  for (const ByteRange& candidate : candidates) {
    std::uint64_t position = candidate.begin;
    while (position < candidate.end) {
      while (next < allocated.size() && allocated[next].end <= position) ++next;
      const bool extent_ahead = next < allocated.size() && allocated[next].begin < candidate.end;
      const std::uint64_t gap_end =
          extent_ahead ? std::max(position, allocated[next].begin) : candidate.end;
      if (position < gap_end) {
        if (gaps.size() >= max_tracked_ranges) return false;
        gaps.push_back({position, gap_end});
      }
      position = extent_ahead ? std::min(allocated[next].end, candidate.end) : candidate.end;
    }
  }
  return true;
}

}  // namespace

void Reservation::examine(ByteRange landing) {
  if (!destination_.regular()) return;
  const int fd = destination_.fd.get();
  // Counting proves emptiness only where every reserved page adds exactly
  // its blocks to the count: tmpfs, with its default small pages.
  const bool countable = static_cast<unsigned long>(destination_.file_system) == TMPFS_MAGIC;
  const ByteRange inside = intersection(landing, {0, original_length_});
  std::vector<ByteRange> candidates;
  // SEEK_HOLE never takes data for a hole, but may take preallocated space
  // for one; the extent list or counting then tells which are really empty.
  list_seek_holes(fd, inside, max_tracked_ranges, candidates);
  if (!candidates.empty()) {
    std::vector<ByteRange> allocated;
    const MapStatus status =
        list_allocated(fd, {candidates.front().begin, candidates.back().end}, max_tracked_ranges,
                       Extents::any, allocated);
    if (status == MapStatus::listed) {
      proof_ = Proof::extent_list;
      gaps_between(candidates, allocated, holes_);
    } else {
      proof_ = status == MapStatus::not_supported && countable ? Proof::counting : Proof::none;
      holes_ = std::move(candidates);
    }
  }
  if (landing.end > original_length_) {
    const MapStatus status = list_allocated(fd, {original_length_, whole_file_end},
                                            max_tracked_ranges, Extents::placed,
                                            allocated_past_end_);
    past_end_ = status == MapStatus::listed                       ? PastEnd::listed
                : status == MapStatus::not_supported && countable ? PastEnd::counted
                                                                  : PastEnd::unknown;
  }
}

IoError Reservation::reserve(ByteRange range) {
  if (!destination_.regular() || cannot_reserve_ || range.empty()) return {};
  IoError error = reserve_inside(intersection(range, {0, original_length_}));
  if (!error) error = reserve_past_end(intersection(range, {original_length_, whole_file_end}));
  if (error.is(EOPNOTSUPP)) {
    cannot_reserve_ = true;
    return {};
  }
  return error;
}

bool Reservation::record_own(ByteRange range) {
  if (range.empty()) return true;
  if (!own_holes_.empty() && own_holes_.back().end == range.begin) {
    own_holes_.back().end = range.end;
    return true;
  }
  if (own_holes_.size() >= max_tracked_ranges) return false;
  own_holes_.push_back(range);
  return true;
}

// Inside the old length only holes take new space.
IoError Reservation::reserve_inside(ByteRange range) {
  const int fd = destination_.fd.get();
  // Ranges come in order, so holes wholly before this one are done with.
  while (next_hole_ < holes_.size() && holes_[next_hole_].end <= range.begin) ++next_hole_;
  for (std::size_t i = next_hole_; i < holes_.size() && holes_[i].begin < range.end; ++i) {
    const ByteRange part = intersection(holes_[i], range);
    if (part.empty()) continue;
    switch (proof_) {
      case Proof::extent_list:
        // Space that could not be recorded could not be given back. A
        // reservation that fails may still have allocated part of the
        // range, which held nothing before, so it is recorded first.
        if (!record_own(part)) return {};
        if (IoError error = allocate_keeping_length(fd, part)) return error;
        break;
      case Proof::counting:
        if (IoError error = reserve_counted(part)) return error;
        break;
      case Proof::none:
        if (IoError error = allocate_keeping_length(fd, part)) return error;
        break;
    }
  }
  return {};
}

IoError Reservation::reserve_counted(ByteRange range) {
  const int fd = destination_.fd.get();
  for (std::uint64_t position = range.begin; position < range.end;) {
    const ByteRange step{position,
                         std::min(range.end, (position / counting_step + 1) * counting_step)};
    if (own_holes_.size() >= max_tracked_ranges) return {};
    const std::uint64_t before = allocated_blocks(fd);
    if (IoError error = allocate_keeping_length(fd, step)) return error;
    if (allocated_blocks(fd) - before == blocks_for_pages(step)) record_own(step);
    position = step.end;
  }
  return {};
}

IoError Reservation::reserve_past_end(ByteRange range) {
  if (range.empty()) return {};
  const int fd = destination_.fd.get();
  const std::uint64_t before = allocated_blocks(fd);
  const IoError error = allocate_keeping_length(fd, range);
  const std::uint64_t after = allocated_blocks(fd);
  // Counted also when the reservation failed: ext4 keeps what it allocated.
  // No more than the range's pages count: a larger page (a huge page on
  // tmpfs) also took space inside the old length, which setting the length
  // does not free.
  if (after > before) own_blocks_past_end_ += std::min(after - before, blocks_for_pages(range));
  return error;
}

RollbackResult Reservation::roll_back(ByteRange written) {
  RollbackResult result;
  if (!destination_.regular()) {
    result.length_is_original = false;
    return result;
  }
  const int fd = destination_.fd.get();
  for (const ByteRange& hole : own_holes_) {
    for (const ByteRange part : {ByteRange{hole.begin, std::min(hole.end, written.begin)},
                                 ByteRange{std::max(hole.begin, written.end), hole.end}}) {
      if (IoError error = punch_hole(fd, part); error && !result.release_error) {
        result.release_error = error;
      }
    }
  }

  const bool grew = current_length(fd, original_length_) > original_length_;
  // Without it grown, the length is set only to free this run's own space
  // past the end, and only where what was there before is known.
  if (!grew && (own_blocks_past_end_ == 0 || past_end_ == PastEnd::unknown)) return result;
  // Setting the length, even to the same one, frees all space past it.
  const std::uint64_t before = allocated_blocks(fd);
  if (IoError error = set_length(fd, original_length_)) {
    result.length_is_original = false;
    result.length_error = error;
    return result;
  }
  const std::uint64_t freed = before - std::min(before, allocated_blocks(fd));
  IoError error;
  if (past_end_ == PastEnd::listed) {
    for (const ByteRange& range : allocated_past_end_) {
      if (IoError failed = allocate_keeping_length(fd, range); failed && !error) error = failed;
    }
  } else if (freed > own_blocks_past_end_) {
    // Only the amount is known: it goes back from the old end on, where
    // space preallocated past the end begins.
    const std::uint64_t page = page_size();
    const std::uint64_t from = (original_length_ + page - 1) / page * page;
    error = allocate_keeping_length(fd, {from, from + (freed - own_blocks_past_end_) * 512});
  }
  if (!error.is(EOPNOTSUPP)) result.preallocation_error = error;
  return result;
}

IoError check_file_size_limit(const OpenedFile& destination, std::uint64_t block_end) {
  if (!destination.regular()) return {};
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  return block_end > limit.rlim_cur ? IoError::from_errno(EFBIG) : IoError{};
}

}  // namespace kelvaro
