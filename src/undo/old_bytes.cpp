#include "old_bytes.h"

#include <algorithm>

namespace kelvaro {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Up to this much of the landing's data is kept in memory rather than
// shared where the file system shares blocks, and wherever the system does
// not say how much memory it has (see doc/performance.md, "Keeping the old
// bytes").
constexpr std::uint64_t in_memory_limit = 2 * MiB;
// What one read of a device's old bytes takes at a time where they are
// kept before the first write, so that a stop waits for one at most.
constexpr std::uint64_t device_keeping_step = 8 * MiB;
// Past this much of the landing's data nothing is kept where the blocks
// cannot be shared: keeping costs about as much as the copy again where it
// cannot be done as the copy writes (see doc/performance.md).
constexpr std::uint64_t copy_aside_bound = 64 * MiB;
// The share of the memory the system has available that the kept bytes may
// take; past it they are copied aside into files, so that keeping never
// makes the system take memory from others.
constexpr std::uint64_t memory_share = 8;

// The smallest range that holds both.
void add(ByteRange& hull, ByteRange range) {
  if (range.empty()) return;
  if (hull.empty()) {
    hull = range;
    return;
  }
  hull = {std::min(hull.begin, range.begin), std::max(hull.end, range.end)};
}

}  // namespace

void PutBack::failed(IoError error, ByteRange range) {
  add(not_put_back, range);
  if (!put_back_error) put_back_error = error;
}

OldBytes::OldBytes(const OpenedFile& destination, std::uint64_t original_length)
    : system_space_(std::in_place, destination),
      space_(*system_space_),
      original_length_(original_length) {}

OldBytes::OldBytes(KeepingSpace& space, std::uint64_t original_length)
    : space_(space), original_length_(original_length) {}

OldBytes::~OldBytes() = default;

void OldBytes::give_up(Keeping why, IoError error) {
  keeping_ = why;
  keep_error_ = error;
  store_ = Store::none;
  runs_.clear();
  memory_.reset();
  files_.clear();
  space_.close_files();
}

bool OldBytes::add_run(ByteRange run, std::uint64_t& data) {
  const bool last = runs_.size() + 1 == max_runs;
  if (last) run.end = inside_.end;
  runs_.push_back({run, data});
  data += run.length();
  return !last;
}

std::uint64_t OldBytes::find_runs(const SeekHoles* known) {
  std::uint64_t data = 0;
  if (known != nullptr && known->range.begin <= inside_.begin && inside_.end <= known->range.end) {
    // Between the known holes lies data.
    std::uint64_t position = inside_.begin;
    for (const ByteRange& hole : known->holes) {
      const ByteRange part = intersection(hole, inside_);
      if (part.empty()) continue;
      if (position < part.begin && !add_run({position, part.begin}, data)) return data;
      position = std::max(position, part.end);
    }
    if (position < inside_.end) add_run({position, inside_.end}, data);
    return data;
  }
  for (std::uint64_t position = inside_.begin; position < inside_.end;) {
    const ByteRange run = space_.next_data(position, inside_.end);
    if (run.empty() || !add_run(run, data)) break;
    position = run.end;
  }
  return data;
}

void OldBytes::keep(ByteRange landing, ByteRange shared, const StopCheck& should_stop,
                    const SeekHoles* known) {
  inside_ = space_.regular() ? intersection(landing, {0, original_length_}) : landing;
  if (inside_.empty()) return;
  // The runs of data: a hole needs no bytes kept.
  std::uint64_t data = find_runs(space_.regular() ? known : nullptr);
  keeping_ = Keeping::kept;
  if (data == 0) return;
  // Where every overwrite takes new blocks, bytes kept in memory may not
  // fit back once the copy has run out of room; blocks shared back need
  // none, so even a small landing is shared there.
  const bool anew = space_.overwrites_in_new_blocks();
  if (data <= in_memory_limit && !anew && keep_as_written(data)) {
    return keep_device_now(should_stop);
  }
  if (keep_by_sharing(shared, anew, should_stop)) return;
  // What the extent list showed written, where it was read.
  data = 0;
  for (const Run& run : runs_) data += run.range.length();
  if (data == 0) return;
  if (data > copy_aside_bound) return give_up(Keeping::past_bound, {});
  if (fits_in_memory(data) && keep_as_written(data)) return keep_device_now(should_stop);
  keep_aside(data, landing, should_stop);
}

void OldBytes::keep_device_now(const StopCheck& should_stop) {
  // A device's page cache is gone once its last opener closes it, so that
  // reading a piece just before writing it waits on the device each time;
  // read at once, in large reads, its old bytes come in ahead of them.
  if (!space_.block_device()) return;
  for (std::uint64_t at = inside_.begin; at < inside_.end; at += device_keeping_step) {
    if (should_stop()) return give_up(Keeping::stopped, {});
    keep_before_write({at, std::min(inside_.end, at + device_keeping_step)});
  }
}

bool OldBytes::fits_in_memory(std::uint64_t data) {
  if (data <= in_memory_limit) return true;
  const std::optional<std::uint64_t> available = space_.available_memory();
  return available && data <= *available / memory_share;
}

bool OldBytes::keep_as_written(std::uint64_t data) {
  memory_ = space_.reserve_memory(data);
  if (!memory_) return false;
  store_ = Store::pieces;
  return true;
}

std::vector<ByteRange> OldBytes::take_on(ByteRange range) {
  std::vector<ByteRange> fresh;
  // The ranges taken on that touch `range`, and what lies between them.
  auto first =
      std::lower_bound(taken_on_.begin(), taken_on_.end(), range.begin,
                       [](const ByteRange& taken, std::uint64_t at) { return taken.end < at; });
  auto last = first;
  std::uint64_t position = range.begin;
  for (; last != taken_on_.end() && last->begin <= range.end; ++last) {
    if (position < last->begin) fresh.push_back({position, last->begin});
    position = std::max(position, last->end);
  }
  if (position < range.end) fresh.push_back({position, range.end});
  if (fresh.empty()) return fresh;
  // One range for all of them now.
  ByteRange merged = range;
  if (first != last) {
    merged = {std::min(range.begin, first->begin), std::max(range.end, (last - 1)->end)};
  }
  const auto at = taken_on_.erase(first, last);
  taken_on_.insert(at, merged);
  return fresh;
}

void OldBytes::keep_before_write(ByteRange range) {
  if (store_ != Store::pieces) return;
  const ByteRange wanted = intersection(range, inside_);
  if (wanted.empty()) return;
  std::vector<ByteRange> fresh;
  {
    const std::lock_guard<std::mutex> lock(pieces_lock_);
    fresh = take_on(wanted);
  }
  for (const ByteRange& part : fresh) {
    if (const IoError error = keep_piece(part)) {
      const std::lock_guard<std::mutex> lock(pieces_lock_);
      not_kept_.push_back(part);
      if (!piece_error_) piece_error_ = error;
    }
  }
}

IoError OldBytes::keep_piece(ByteRange range) {
  // The first run that ends past the range's start.
  auto run = std::upper_bound(runs_.begin(), runs_.end(), range.begin,
                              [](std::uint64_t at, const Run& r) { return at < r.range.end; });
  for (; run != runs_.end() && run->range.begin < range.end; ++run) {
    const ByteRange part = intersection(run->range, range);
    const std::uint64_t stream = run->at + (part.begin - run->range.begin);
    if (IoError error = memory_->make_present({stream, stream + part.length()})) return error;
    const auto size = static_cast<std::size_t>(part.length());
    std::size_t got = 0;
    if (IoError error = space_.read(KeepingSpace::destination, memory_->data() + stream, size,
                                    part.begin, got)) {
      return error;
    }
    // The kept bytes lie inside the file's old length, so a short read
    // means the file was cut short meanwhile.
    if (got < size) return IoError::ended_early();
  }
  return {};
}

IoError OldBytes::write_back_pieces(ByteRange part, std::uint64_t stream) {
  // Only what was taken on may have been written, and only what was kept
  // goes back; what could not be kept is noted apart (note_not_kept).
  const std::lock_guard<std::mutex> lock(pieces_lock_);
  for (const ByteRange& taken : taken_on_) {
    const ByteRange inside = intersection(taken, part);
    if (inside.empty()) continue;
    std::vector<ByteRange> kept{inside};
    for (const ByteRange& failed : not_kept_) {
      std::vector<ByteRange> rest;
      for (const ByteRange& piece : kept) {
        const ByteRange cut = intersection(piece, failed);
        if (cut.empty()) {
          rest.push_back(piece);
          continue;
        }
        if (piece.begin < cut.begin) rest.push_back({piece.begin, cut.begin});
        if (cut.end < piece.end) rest.push_back({cut.end, piece.end});
      }
      kept = std::move(rest);
    }
    for (const ByteRange& piece : kept) {
      std::size_t written = 0;
      if (IoError error = space_.write(KeepingSpace::destination,
                                       memory_->data() + stream + (piece.begin - part.begin),
                                       static_cast<std::size_t>(piece.length()), piece.begin,
                                       written)) {
        return error;
      }
    }
  }
  return {};
}

void OldBytes::note_not_kept(ByteRange inside, PutBack& result) {
  const std::lock_guard<std::mutex> lock(pieces_lock_);
  for (const ByteRange& failed : not_kept_) {
    const ByteRange lost = intersection(failed, inside);
    if (lost.empty()) continue;
    result.keeping = Keeping::failed;
    result.keep_error = piece_error_;
    add(result.not_put_back, lost);
  }
}

IoError OldBytes::write_back(const Run& run, ByteRange part) {
  const std::uint64_t stream = run.at + (part.begin - run.range.begin);
  switch (store_) {
    case Store::none: break;
    case Store::pieces: return write_back_pieces(part, stream);
    case Store::aside: return write_back_aside(part, stream);
    case Store::shared: return share_back(run, part);
  }
  return {};
}

IoError OldBytes::make_zeros(ByteRange range, const std::vector<ByteRange>& empty_before,
                             ByteRange& not_zeroed) {
  // Holes the run filled that giving back its space did not punch out
  // again read as data: punched where they held no space before the run
  // (the reservation leaves out what the run wrote without reserving it,
  // such as zeros that a hole of its own source had become), otherwise
  // zeroed with their space kept (space preallocated there, or space the
  // reservation could not prove its own).
  IoError first_error;
  const auto zero = [&](ByteRange part) {
    if (part.empty()) return;
    IoError error = space_.zero_keeping_space(part);
    if (error.is_unsupported()) {
      static const char zeros[64 * 1024] = {};
      error = {};
      for (std::uint64_t at = part.begin; at < part.end && !error;) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, part.end - at));
        std::size_t written = 0;
        error = space_.write(KeepingSpace::destination, zeros, size, at, written);
        at += size;
      }
    }
    if (error) {
      add(not_zeroed, part);
      if (!first_error) first_error = error;
    }
  };
  for (std::uint64_t position = range.begin; position < range.end;) {
    const ByteRange data = space_.next_data(position, range.end);
    if (data.empty()) break;
    std::uint64_t at = data.begin;
    for (const ByteRange& hole : empty_before) {
      const ByteRange empty = intersection(hole, {at, data.end});
      if (empty.empty()) continue;
      zero({at, empty.begin});
      IoError error = space_.punch_hole(empty);
      if (error) zero(empty);
      at = empty.end;
    }
    zero({at, data.end});
    position = data.end;
  }
  return first_error;
}

PutBack OldBytes::put_back(ByteRange touched, bool length_is_original,
                           const std::vector<ByteRange>& empty_before) {
  PutBack result;
  result.keeping = keeping_;
  result.keep_error = keep_error_;
  if (touched.empty()) return result;
  const bool regular = space_.regular();
  const ByteRange inside = regular ? intersection(touched, {0, original_length_}) : touched;
  // Bytes past the old end are gone with the length; where it could not be
  // set back, they stay.
  if (regular && !length_is_original) {
    add(result.not_put_back, intersection(touched, {original_length_, UINT64_MAX}));
  }
  if (inside.empty()) return result;
  if (keeping_ != Keeping::kept) {
    add(result.not_put_back, inside);
    return result;
  }
  note_not_kept(inside, result);
  const auto failed = [&result](IoError error, ByteRange range) { result.failed(error, range); };
  std::uint64_t position = inside.begin;
  for (const Run& run : runs_) {
    if (run.range.end <= inside.begin) continue;
    if (run.range.begin >= inside.end) break;
    const ByteRange hole = intersection({position, run.range.begin}, inside);
    if (!hole.empty() && regular) {
      ByteRange not_zeroed;
      if (IoError error = make_zeros(hole, empty_before, not_zeroed)) failed(error, not_zeroed);
    }
    const ByteRange part = intersection(run.range, inside);
    if (IoError error = write_back(run, part)) failed(error, part);
    position = run.range.end;
  }
  const ByteRange last_hole = intersection({position, inside.end}, inside);
  if (!last_hole.empty() && regular) {
    ByteRange not_zeroed;
    if (IoError error = make_zeros(last_hole, empty_before, not_zeroed)) failed(error, not_zeroed);
  }
  // A device's old bytes are back on it before the tool ends, as a copied
  // block's would be.
  if (space_.block_device()) {
    if (IoError error = space_.flush()) failed(error, inside);
  }
  return result;
}

}  // namespace kelvaro
