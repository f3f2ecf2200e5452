#include "reservation.h"

#include <algorithm>
#include <limits>

#include "io/data_runs.h"
#include "platform/space.h"
#include "platform/system.h"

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

// A reservation goes in steps of this size, so that a stop waits at most
// one step, which a signal does not cut short (doc/performance.md has how
// long one takes on tmpfs).
constexpr std::uint64_t reserve_step = std::uint64_t{64} << 20;

std::uint64_t round_down(std::uint64_t value, std::uint64_t unit) { return value / unit * unit; }

// Rounded up to a multiple of `unit`; the largest such below 2^64 where
// that would overflow.
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
  const std::uint64_t down = round_down(value, unit);
  if (down == value) return value;
  return down > UINT64_MAX - unit ? down : down + unit;
}

// The 512-byte blocks that allocating `range` adds where none of its pages
// held space, on a file system that allocates whole pages.
std::uint64_t blocks_for_pages(ByteRange range, std::uint64_t page) {
  return (round_up(range.end, page) - round_down(range.begin, page)) / 512;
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

IoError Reservation::examine(ByteRange landing) {
  landing_ = landing;
  seek_holes_.reset();
  if (!space_.regular()) return {};
  // Space is allocated, and can be given back, in whole blocks (on tmpfs a
  // block is a page), or in the larger unit the file asks for.
  block_size_ = std::max<std::uint64_t>(
      {space_.block_size(), space_.allocation_unit(), 1});
  // Counting proves emptiness only where every reserved page adds exactly
  // its blocks to the count: tmpfs, with its default small pages.
  const bool countable = space_.in_memory();
  const ByteRange inside = intersection(landing, {0, original_length_});
  if (!inside.empty()) {
    // The whole blocks the landing touches inside the old length: the last
    // may reach past the old end, where a block holds nothing but its
    // part inside.
    const ByteRange blocks{round_down(inside.begin, block_size_),
                           round_up(inside.end, block_size_)};
    std::vector<ByteRange> candidates;
    // SEEK_HOLE never takes data for a hole, but may take preallocated
    // space for one; the extent list or counting then tells which are
    // really empty.
    const ByteRange walked = intersection(blocks, {0, original_length_});
    if (space_.list_seek_holes(walked, max_tracked_ranges, candidates)) {
      seek_holes_ = SeekHoles{walked, candidates};
    }
    if (!candidates.empty()) {
      // A hole that runs to the old end covers the rest of its last block.
      if (candidates.back().end == original_length_) candidates.back().end = blocks.end;
      std::vector<ByteRange> allocated;
      IoError write_back_error;
      const MapStatus status =
          space_.list_allocated({candidates.front().begin, candidates.back().end},
                         max_tracked_ranges, Extents::any, allocated, write_back_error);
      if (status == MapStatus::write_back_failed) return write_back_error;
      if (status == MapStatus::listed) {
        proof_ = Proof::extent_list;
        std::vector<ByteRange> gaps;
        gaps_between(candidates, allocated, gaps);
        for (const ByteRange& gap : gaps) {
          const ByteRange whole{round_up(gap.begin, block_size_), round_down(gap.end, block_size_)};
          if (!whole.empty()) holes_.push_back(whole);
        }
      } else {
        proof_ = status == MapStatus::not_supported && countable ? Proof::counting : Proof::none;
        holes_ = std::move(candidates);
      }
    }
  }
  // Also where the block lands inside the old length: a file system that
  // allocates in units larger than a block allocates past the end then.
  IoError write_back_error;
  const MapStatus status =
      space_.list_allocated({original_length_, whole_file_end}, max_tracked_ranges, Extents::placed,
                     allocated_past_end_, write_back_error);
  if (status == MapStatus::write_back_failed) return write_back_error;
  past_end_ = status == MapStatus::listed                       ? PastEnd::listed
              : status == MapStatus::not_supported && countable ? PastEnd::counted
                                                                : PastEnd::unknown;
  // The block that holds the old end, where it is not a whole one, lies
  // partly inside the old length, where setting the length back does not
  // free it: given back as a hole where it was one.
  const ByteRange straddling{round_down(original_length_, block_size_),
                             round_up(original_length_, block_size_)};
  if (landing.end > original_length_ && straddling.begin < original_length_ &&
      past_end_ == PastEnd::listed) {
    std::vector<ByteRange> allocated;
    straddling_is_hole_ =
        space_.list_allocated(straddling, 1, Extents::any, allocated, write_back_error) ==
            MapStatus::listed &&
        allocated.empty();
  }
  return {};
}

IoError Reservation::reserve(ByteRange range, const StopCheck& should_stop) {
  if (!space_.regular() || cannot_reserve_ || range.empty()) return {};
  should_stop_ = &should_stop;
  stopped_ = false;
  IoError error = reserve_inside(intersection(range, {0, original_length_}));
  if (!error && !stopped_) {
    error = reserve_past_end(intersection(range, {original_length_, whole_file_end}));
  }
  should_stop_ = nullptr;
  if (error.is_unsupported()) {
    cannot_reserve_ = true;
    return {};
  }
  return error;
}

bool Reservation::stop_requested() {
  if (!stopped_ && should_stop_ != nullptr && *should_stop_ && (*should_stop_)()) stopped_ = true;
  return stopped_;
}

IoError Reservation::allocate_in_steps(ByteRange range) {
  for (std::uint64_t position = range.begin; position < range.end;) {
    if (stop_requested()) return {};
    const ByteRange step{position, position + std::min(reserve_step, range.end - position)};
    if (IoError error = space_.allocate_keeping_length(step)) return error;
    position = step.end;
  }
  return {};
}

bool Reservation::record_own(ByteRange range) {
  if (range.empty()) return true;
  if (!own_holes_.empty() && own_holes_.back().end >= range.begin) {
    own_holes_.back().end = std::max(own_holes_.back().end, range.end);
    return true;
  }
  if (own_holes_.size() >= max_tracked_ranges) return false;
  own_holes_.push_back(range);
  return true;
}

// Inside the old length only holes take new space.
IoError Reservation::reserve_inside(ByteRange range) {
  // Ranges come in order, so holes wholly before this one are done with.
  while (next_hole_ < holes_.size() && holes_[next_hole_].end <= range.begin) ++next_hole_;
  for (std::size_t i = next_hole_; i < holes_.size() && holes_[i].begin < range.end; ++i) {
    const ByteRange part = intersection(holes_[i], range);
    if (part.empty()) continue;
    switch (proof_) {
      case Proof::extent_list:
        // The file system allocates the whole blocks that the part touches,
        // all of them inside the hole, which is whole blocks. Space that
        // could not be recorded could not be given back. A reservation
        // that fails may still have allocated part of the range, which
        // held nothing before, so it is recorded first.
        if (!record_own(intersection(
                holes_[i], {round_down(part.begin, block_size_), round_up(part.end, block_size_)}))) {
          return {};
        }
        if (IoError error = allocate_in_steps(part)) return error;
        break;
      case Proof::counting:
        if (IoError error = reserve_counted(holes_[i], part)) return error;
        break;
      case Proof::none:
        if (IoError error = allocate_in_steps(part)) return error;
        break;
    }
    if (stopped_) return {};
  }
  return {};
}

IoError Reservation::reserve_counted(ByteRange hole, ByteRange range) {
  const std::uint64_t page = space_.page_size();
  for (std::uint64_t position = range.begin; position < range.end;) {
    if (stop_requested()) return {};
    const ByteRange step{position,
                         std::min(range.end, (position / counting_step + 1) * counting_step)};
    if (own_holes_.size() >= max_tracked_ranges) return {};
    const std::uint64_t before = space_.allocated_blocks();
    if (IoError error = space_.allocate_keeping_length(step)) return error;
    // Every page the step touches took new space: none held any before.
    if (space_.allocated_blocks() - before == blocks_for_pages(step, space_.page_size())) {
      record_own(intersection(hole, {round_down(step.begin, page), round_up(step.end, page)}));
    }
    position = step.end;
  }
  return {};
}

IoError Reservation::reserve_past_end(ByteRange range) {
  if (range.empty()) return {};
  // First the block that holds the old end, where the range begins in it:
  // it is the run's own only where it was a hole, proven by the extent list
  // or, on tmpfs, by the count of what allocating it adds.
  const ByteRange straddling{round_down(range.begin, block_size_),
                             round_up(range.begin, block_size_)};
  if (straddling.begin < original_length_ && range.begin < straddling.end) {
    const ByteRange part{range.begin, std::min(range.end, straddling.end)};
    const std::uint64_t before = space_.allocated_blocks();
    if (straddling_is_hole_) record_own(straddling);
    const IoError error = allocate_in_steps(part);
    if (past_end_ == PastEnd::counted && space_.allocated_blocks() - before == blocks_for_pages(part, space_.page_size())) {
      record_own(straddling);
    }
    if (error || stopped_) return error;
    range.begin = part.end;
    if (range.empty()) return {};
  }
  const std::uint64_t before = space_.allocated_blocks();
  const IoError error = allocate_in_steps(range);
  const std::uint64_t after = space_.allocated_blocks();
  // Counted also when the reservation failed: ext4 keeps what it allocated.
  // No more than the range's pages count: a larger page (a huge page on
  // tmpfs) also took space inside the old length, which setting the length
  // does not free.
  if (after > before) own_blocks_past_end_ += std::min(after - before, blocks_for_pages(range, space_.page_size()));
  return error;
}

IoError Reservation::reads_as_zeros(ByteRange range, bool& zeros) const {
  zeros = false;
  char buffer[64 * 1024];
  for (std::uint64_t position = range.begin; position < range.end;) {
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, range.end - position));
    std::size_t got = 0;
    if (IoError error = space_.read(buffer, size, position, got)) return error;
    if (std::any_of(buffer, buffer + got, [](char c) { return c != 0; })) return {};
    if (got < size) break;  // past the end of the file: nothing there
    position += size;
  }
  zeros = true;
  return {};
}

ByteRange Reservation::without_others_edges(ByteRange range, ByteRange own,
                                            IoError& read_error) const {
  // The first and last block may reach outside the bytes this run may have
  // written; where those bytes no longer read as zeros, another writer
  // put them there, and punching would destroy them. Only the run's own
  // bytes in that block are zeroed then. Where they cannot be read, the
  // block stays too, and `read_error` says why.
  ByteRange result = range;
  bool zeros = false;
  if (result.begin < own.begin) {
    const IoError error = reads_as_zeros({result.begin, std::min(result.end, own.begin)}, zeros);
    if (error && !read_error) read_error = error;
    if (!zeros) result.begin = std::min(result.end, own.begin);
  }
  if (result.end > own.end) {
    const IoError error = reads_as_zeros({std::max(result.begin, own.end), result.end}, zeros);
    if (error && !read_error) read_error = error;
    if (!zeros) result.end = std::max(result.begin, own.end);
  }
  return result;
}

IoError Reservation::give_back_untouched(ByteRange range) const {
  // The run wrote nothing here, so whatever holds data was written by
  // another process meanwhile, and stays: only what is still reserved and
  // unwritten, or reads as zeros where the file system lists no extents,
  // is given back.
  std::vector<ByteRange> written;
  IoError write_back_error;
  const MapStatus status =
      space_.list_allocated(range, max_tracked_ranges, Extents::written, written, write_back_error);
  if (status == MapStatus::listed) {
    IoError first_error;
    std::uint64_t position = range.begin;
    for (const ByteRange& extent : written) {
      if (IoError error = space_.punch_hole({position, extent.begin}); error && !first_error) {
        first_error = error;
      }
      position = std::max(position, extent.end);
    }
    if (IoError error = space_.punch_hole({position, range.end}); error && !first_error) {
      first_error = error;
    }
    return first_error;
  }
  if (status != MapStatus::not_supported) return {};
  const std::uint64_t page = space_.page_size();
  IoError first_error;
  for (std::uint64_t position = range.begin; position < range.end;) {
    // A page at a time where the allocation was counted (tmpfs).
    const ByteRange step{position, std::min(range.end, round_down(position, page) + page)};
    bool zeros = false;
    if (IoError error = reads_as_zeros(step, zeros); error && !first_error) first_error = error;
    if (zeros) {
      if (IoError error = space_.punch_hole(step); error && !first_error) first_error = error;
    }
    position = step.end;
  }
  return first_error;
}

IoError Reservation::give_back(ByteRange hole, ByteRange touched) const {
  IoError first_error;
  const ByteRange hole_landing = without_others_edges(hole, landing_, first_error);
  if (touched.empty()) {
    const IoError error = give_back_untouched(hole_landing);
    return first_error ? first_error : error;
  }
  // The whole blocks this run may have written into: given back with the
  // bytes in them, which were zeros before the run. Around them, what the
  // run never wrote.
  const ByteRange written = intersection(
      hole_landing, {round_down(touched.begin, block_size_), round_up(touched.end, block_size_)});
  if (written.empty()) {
    const IoError error = give_back_untouched(hole_landing);
    return first_error ? first_error : error;
  }
  const ByteRange punched = without_others_edges(written, touched, first_error);
  if (IoError error = space_.punch_hole(punched); error && !first_error) first_error = error;
  for (const ByteRange part : {ByteRange{hole_landing.begin, written.begin},
                               ByteRange{written.end, hole_landing.end}}) {
    if (part.empty()) continue;
    if (IoError error = give_back_untouched(part); error && !first_error) first_error = error;
  }
  return first_error;
}

RollbackResult Reservation::roll_back(ByteRange touched, const UndoSteps& steps) {
  RollbackResult result;
  if (!space_.regular()) {
    result.length_is_original = false;
    return result;
  }
  if (!own_holes_.empty() && steps) steps(UndoStep::giving_back_space);
  for (const ByteRange& hole : own_holes_) {
    if (IoError error = give_back(hole, touched); error && !result.release_error) {
      result.release_error = error;
    }
  }

  const bool grew = space_.current_length(original_length_) > original_length_;
  // Without it grown, the length is set only to free this run's own space
  // past the end, and only where what was there before is known: counted
  // by the reservations past the end, or seen in the extent list (a
  // reservation inside the old length also allocates past it where the
  // file system allocates in units larger than a block).
  if (!grew && !allocated_past_end_since()) return result;
  if (steps) steps(grew ? UndoStep::setting_length_back : UndoStep::giving_back_space);
  // Setting the length, even to the same one, frees all space past it.
  const std::uint64_t before = space_.allocated_blocks();
  if (IoError error = space_.set_length(original_length_)) {
    // Where the run had not grown the file, its length is still the old
    // one, and only its space past the end stays.
    if (grew) {
      result.length_is_original = false;
      result.length_error = error;
    } else if (!result.release_error) {
      result.release_error = error;
    }
    return result;
  }
  const std::uint64_t freed = before - std::min(before, space_.allocated_blocks());
  IoError error;
  if (past_end_ == PastEnd::listed) {
    for (const ByteRange& range : allocated_past_end_) {
      if (IoError failed = space_.allocate_keeping_length(range); failed && !error) error = failed;
    }
  } else if (freed > own_blocks_past_end_) {
    // Only the amount is known: it goes back from the old end on, where
    // space preallocated past the end begins.
    const std::uint64_t from = round_up(original_length_, space_.page_size());
    error = space_.allocate_keeping_length({from, from + (freed - own_blocks_past_end_) * 512});
  }
  if (!error.is_unsupported()) result.preallocation_error = error;
  if (IoError failed = give_back_end_block(touched); failed && !result.release_error) {
    result.release_error = failed;
  }
  return result;
}

IoError Reservation::give_back_end_block(ByteRange touched) const {
  // Setting a length that ends inside a block makes btrfs write that
  // block's bytes past the end as zeros, which allocates it where it was a
  // hole; it is given back as such again.
  if (!straddling_is_hole_) return {};
  const ByteRange straddling{round_down(original_length_, block_size_),
                             round_up(original_length_, block_size_)};
  std::vector<ByteRange> allocated;
  IoError write_back_error;
  const MapStatus status =
      space_.list_allocated(straddling, 1, Extents::any, allocated, write_back_error);
  if (status == MapStatus::write_back_failed) return write_back_error;
  if (status != MapStatus::listed || allocated.empty()) return {};
  IoError read_error;
  const ByteRange inside = without_others_edges(
      {straddling.begin, original_length_}, intersection(touched, straddling), read_error);
  if (read_error) return read_error;
  if (inside.begin != straddling.begin || inside.end != original_length_) return {};
  return space_.punch_hole(straddling);
}

const std::vector<ByteRange>& Reservation::proven_holes() const {
  static const std::vector<ByteRange> none;
  return proof_ == Proof::extent_list ? holes_ : none;
}

bool Reservation::allocated_past_end_since() const {
  if (past_end_ == PastEnd::unknown) return false;
  if (own_blocks_past_end_ != 0) return true;
  if (past_end_ != PastEnd::listed) return false;
  // Delayed extents count now: the run's writes make XFS preallocate past
  // the end on its own, delayed until the pages before it are written out,
  // and a file marked preallocated (a reservation marks it) keeps that.
  std::vector<ByteRange> now;
  IoError write_back_error;
  if (space_.list_allocated({original_length_, whole_file_end}, max_tracked_ranges, Extents::any,
                            now, write_back_error) != MapStatus::listed) {
    return false;
  }
  if (now.size() != allocated_past_end_.size()) return true;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i].begin != allocated_past_end_[i].begin || now[i].end != allocated_past_end_[i].end) {
      return true;
    }
  }
  return false;
}

IoError check_file_size_limit(const OpenedFile& destination, std::uint64_t block_end) {
  if (!destination.regular()) return {};
  return block_end > file_size_limit() ? IoError::too_large() : IoError{};
}

}  // namespace kelvaro
