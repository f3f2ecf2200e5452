#include "old_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "io/aligned_buffer.h"
#include "io/data_runs.h"
#include "io/file_io.h"
#include "platform/interrupt.h"
#include "platform/space.h"
#include "platform/system.h"
#include "platform/transfer.h"

namespace kelvaro {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Up to this much of the landing's data is kept in memory: a temporary
// file costs as much from here on, and the buffered method holds as much
// (see doc/performance.md, "Keeping the old bytes").
constexpr std::uint64_t in_memory_limit = 2 * MiB;
// Copying aside costs about as much as the copy itself (see
// doc/performance.md); past this much of the landing's data nothing is
// kept where the blocks cannot be shared.
constexpr std::uint64_t copy_aside_bound = 64 * MiB;
// From this much on, parts of the copy aside go at once, each into a file
// of its own (one file's writes wait on its lock), on up to this many
// threads.
constexpr std::uint64_t parallel_keeping = 16 * MiB;
constexpr unsigned max_keeping_threads = 4;
// What one read and one write move while copying aside or back.
constexpr std::size_t transfer_size = 512 * 1024;
// What one call shares, so that a stop never waits long (sharing a
// fragmented range is slow).
constexpr std::uint64_t share_piece = 64 * MiB;
// Past this many runs of data, the rest of the landing is kept as one run,
// its holes as zero bytes.
constexpr std::size_t max_runs = 4096;

std::uint64_t round_down(std::uint64_t value, std::uint64_t unit) { return value / unit * unit; }
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
  return round_down(value + unit - 1, unit);
}

// Room kept free beyond what the kept and the new data take: for the file
// systems' own metadata.
std::uint64_t room_to_spare(std::uint64_t data) { return MiB + data / 64; }

// The smallest range that holds both.
void add(ByteRange& hull, ByteRange range) {
  if (range.empty()) return;
  if (hull.empty()) {
    hull = range;
    return;
  }
  hull = {std::min(hull.begin, range.begin), std::max(hull.end, range.end)};
}

// Copies `size` bytes from `from_fd` at `from` to `to_fd` at `to` through
// `buffer` (transfer_size bytes).
IoError transfer(int from_fd, std::uint64_t from, int to_fd, std::uint64_t to, std::uint64_t size,
                 char* buffer) {
  for (std::uint64_t done = 0; done < size;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(transfer_size, size - done));
    std::size_t got = 0;
    if (IoError error = pread_full(from_fd, buffer, count, from + done, got)) return error;
    // The kept bytes lie inside the file's old length, so a short read
    // means the file was cut short meanwhile.
    if (got < count) return IoError::ended_early();
    std::size_t written = 0;
    if (IoError error = pwrite_full(to_fd, buffer, count, to + done, written)) return error;
    done += count;
  }
  return {};
}

}  // namespace

void PutBack::failed(IoError error, ByteRange range) {
  add(not_put_back, range);
  if (!put_back_error) put_back_error = error;
}

OldBytes::OldBytes(const OpenedFile& destination, std::uint64_t original_length)
    : destination_(destination), original_length_(original_length) {}

OldBytes::~OldBytes() = default;

void OldBytes::give_up(Keeping why, IoError error) {
  keeping_ = why;
  keep_error_ = error;
  runs_.clear();
  memory_.reset();
  files_.clear();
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
    const ByteRange run = next_data(destination_, position, inside_.end);
    if (run.empty() || !add_run(run, data)) break;
    position = run.end;
  }
  return data;
}

void OldBytes::keep(ByteRange landing, ByteRange shared, const StopCheck& should_stop,
                    const SeekHoles* known) {
  inside_ = destination_.regular() ? intersection(landing, {0, original_length_}) : landing;
  if (inside_.empty()) return;
  // The runs of data: a hole needs no bytes kept.
  std::uint64_t data = find_runs(destination_.regular() ? known : nullptr);
  keeping_ = Keeping::kept;
  if (data == 0) return;
  // Where every overwrite takes new blocks, bytes kept in memory may not
  // fit back once the copy has run out of room; blocks shared back need
  // none, so even a small landing is shared there.
  const bool anew = overwrites_in_new_blocks(destination_.fd.get());
  if (data <= in_memory_limit && !anew) {
    keep_in_memory(data);
    return;
  }
  if (keep_by_sharing(shared, anew, should_stop)) return;
  if (data <= in_memory_limit) {
    keep_in_memory(data);
    return;
  }
  // What the extent list showed written, where it was read.
  data = 0;
  for (const Run& run : runs_) data += run.range.length();
  if (data == 0) {
    store_ = Store::memory;
    return;
  }
  if (data > copy_aside_bound) {
    give_up(Keeping::past_bound, {});
    return;
  }
  keep_aside(data, landing, should_stop);
}

void OldBytes::keep_in_memory(std::uint64_t data) {
  store_ = Store::memory;
  memory_.reset(new (std::nothrow) char[static_cast<std::size_t>(data)]);
  if (!memory_) return give_up(Keeping::failed, IoError::out_of_memory());
  for (const Run& run : runs_) {
    const auto size = static_cast<std::size_t>(run.range.length());
    std::size_t got = 0;
    IoError error = pread_full(destination_.fd.get(), memory_.get() + run.at, size,
                               run.range.begin, got);
    if (!error && got < size) error = IoError::ended_early();
    if (error) return give_up(Keeping::failed, error);
  }
}

bool OldBytes::only_written_data() {
  // Runs of data as SEEK_DATA finds them also hold preallocated space that
  // pages in memory cover, which reads as zeros; shared, such space would
  // not come back as it was (XFS shares no unwritten extent). The extent
  // list, read once what is in memory is written out, tells it apart:
  // the runs keep what was written, and the rest counts as holes.
  std::vector<ByteRange> written;
  IoError write_back_error;
  if (list_allocated(destination_.fd.get(), inside_, max_runs, Extents::written, written,
                     write_back_error) != MapStatus::listed) {
    return false;
  }
  std::vector<Run> runs;
  std::uint64_t data = 0;
  std::size_t next = 0;
  for (const Run& run : runs_) {
    while (next < written.size() && written[next].end <= run.range.begin) ++next;
    for (std::size_t i = next; i < written.size() && written[i].begin < run.range.end; ++i) {
      const ByteRange part = intersection(run.range, written[i]);
      if (part.empty()) continue;
      if (!runs.empty() && runs.back().range.end == part.begin) {
        runs.back().range.end = part.end;
      } else {
        runs.push_back({part, data});
      }
      data += part.length();
    }
  }
  runs_ = std::move(runs);
  return true;
}

bool OldBytes::keep_by_sharing(ByteRange shared, bool anew, const StopCheck& should_stop) {
  const std::uint64_t block = destination_.file_system.block_size;
  if (!destination_.regular() || block == 0) return false;
  OpenedFile temporary;
  const IoError opened = open_sharing_temporary_file(destination_, temporary);
  may_share_ = !opened.is_unsupported();
  if (opened || !only_written_data()) return false;
  // Held by the temporary file, the old blocks stay allocated while the
  // copy writes the new data into blocks of its own: what it will write
  // over them, not share, must fit beside them. Where every overwrite takes
  // new blocks anyway, the copy needs that room with or without them, and
  // sharing takes only metadata, whose lack the sharing itself reports.
  std::uint64_t written_over = 0;
  std::uint64_t data = 0;
  for (const Run& run : runs_) {
    data += run.range.length();
    written_over += run.range.length() - intersection(run.range, shared).length();
  }
  if (!anew && room_for(destination_.fd.get(), written_over + room_to_spare(data))) return false;

  const int from = destination_.fd.get();
  const int to = temporary.fd.get();
  const AlignedBuffer buffer = make_page_aligned_buffer(transfer_size);
  if (!buffer) return false;
  for (const Run& run : runs_) {
    const ByteRange whole = shareable(run.range);
    // Shared first, so that a file system that cannot share says so before
    // anything is copied.
    for (std::uint64_t position = whole.begin; position < whole.end;) {
      if (should_stop()) {
        give_up(Keeping::stopped, {});
        return true;
      }
      const std::uint64_t size = std::min(share_piece, whole.end - position);
      const IoError error = share_blocks(from, position, to, position, size);
      if (error.is(IoError::Kind::interrupted)) continue;
      // Any refusal (no sharing here, no room for the metadata) leaves
      // copying aside to try.
      if (error) return false;
      position += size;
    }
    const ByteRange edge = whole.empty() ? run.range : ByteRange{whole.end, run.range.end};
    if (!edge.empty() && transfer(from, edge.begin, to, edge.begin, edge.length(), buffer.get())) {
      return false;
    }
  }
  store_ = Store::shared;
  files_.push_back(std::move(temporary));
  return true;
}

IoError OldBytes::copy_part(std::uint64_t from, std::uint64_t to, const StopCheck& should_stop) {
  const AlignedBuffer buffer = make_page_aligned_buffer(transfer_size);
  if (!buffer) return IoError::out_of_memory();
  const OpenedFile& file = files_[static_cast<std::size_t>(from / part_size_)];
  const std::uint64_t file_start = from / part_size_ * part_size_;
  // The first run that reaches past `from`.
  auto run = std::upper_bound(runs_.begin(), runs_.end(), from, [](std::uint64_t at, const Run& r) {
    return at < r.at + r.range.length();
  });
  for (std::uint64_t position = from; position < to && run != runs_.end(); ++run) {
    const std::uint64_t end = std::min(to, run->at + run->range.length());
    while (position < end) {
      if (should_stop()) {
        stop_seen_.store(true, std::memory_order_relaxed);
        return {};
      }
      const std::uint64_t size = std::min<std::uint64_t>(4 * transfer_size, end - position);
      if (IoError error =
              transfer(destination_.fd.get(), run->range.begin + (position - run->at),
                       file.fd.get(), position - file_start, size, buffer.get())) {
        return error;
      }
      position += size;
    }
  }
  return {};
}

void OldBytes::keep_aside(std::uint64_t data, ByteRange landing, const StopCheck& should_stop) {
  store_ = Store::aside;
  const unsigned parts =
      data >= parallel_keeping ? std::min(usable_cpus(), max_keeping_threads) : 1;
  part_size_ = round_up((data + parts - 1) / parts, 64 * 1024);
  files_.resize(parts);
  for (OpenedFile& file : files_) {
    if (IoError error = open_temporary_file(file)) return give_up(Keeping::failed, error);
  }
  // Where the temporary files lie on the destination's own file system,
  // the kept bytes take room that the copy needs: they must fit beside all
  // of it.
  // The copy takes room for what lands in holes and past the old end, and
  // where blocks are shared (copy on write), for all of the landing.
  const bool beside = files_[0].identity.device == destination_.identity.device &&
                      destination_.regular();
  const std::uint64_t copy_needs = landing.length() - (may_share_ ? 0 : data);
  const std::uint64_t needed = data + room_to_spare(data) + (beside ? copy_needs : 0);
  if (IoError error = room_for(files_[0].fd.get(), needed)) return give_up(Keeping::failed, error);

  std::vector<IoError> errors(parts);
  std::vector<std::thread> helpers;
  unsigned started = 1;
  {
    // Signals go to this thread alone; the others see the stop they cause.
    const InterruptsBlocked blocked;
    for (unsigned i = 1; i < parts; ++i) {
      try {
        helpers.emplace_back([this, i, data, &errors, &should_stop] {
          errors[i] = copy_part(i * part_size_, std::min(data, (i + 1) * part_size_), should_stop);
        });
        ++started;
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  errors[0] = copy_part(0, std::min(data, part_size_), should_stop);
  for (unsigned i = started; i < parts; ++i) {
    errors[i] = copy_part(i * part_size_, std::min(data, (i + 1) * part_size_), should_stop);
  }
  for (std::thread& helper : helpers) helper.join();
  if (stop_seen_.load(std::memory_order_relaxed)) return give_up(Keeping::stopped, {});
  for (const IoError& error : errors) {
    if (error) return give_up(Keeping::failed, error);
  }
}

ByteRange OldBytes::shareable(ByteRange range) const {
  // Blocks that hold data hold it whole, inside the old end: the blocks
  // `range` touches are the file's own data throughout.
  const std::uint64_t block = destination_.file_system.block_size;
  const ByteRange blocks{round_down(range.begin, block),
                         std::min(round_up(range.end, block), round_down(original_length_, block))};
  return blocks.empty() ? ByteRange{} : blocks;
}

IoError OldBytes::copy_back(int from_fd, std::uint64_t from, ByteRange to) {
  const AlignedBuffer buffer = make_page_aligned_buffer(transfer_size);
  if (!buffer) return IoError::out_of_memory();
  return transfer(from_fd, from, destination_.fd.get(), to.begin, to.length(), buffer.get());
}

IoError OldBytes::write_back(const Run& run, ByteRange part) {
  const std::uint64_t stream = run.at + (part.begin - run.range.begin);
  switch (store_) {
    case Store::memory: {
      std::size_t written = 0;
      return pwrite_full(destination_.fd.get(), memory_.get() + stream,
                         static_cast<std::size_t>(part.length()), part.begin, written);
    }
    case Store::aside:
      for (std::uint64_t position = part.begin; position < part.end;) {
        const std::uint64_t at = stream + (position - part.begin);
        const std::uint64_t file_start = at / part_size_ * part_size_;
        const std::uint64_t end =
            std::min(part.end, position + (file_start + part_size_ - at));
        if (IoError error = copy_back(files_[static_cast<std::size_t>(at / part_size_)].fd.get(),
                                      at - file_start, {position, end})) {
          return error;
        }
        position = end;
      }
      return {};
    case Store::shared: break;
  }
  // The blocks shared back, which moves no data and needs no room; what
  // cannot be shared back, and the old end's block, copied. Whole blocks,
  // not only the part: bytes of those blocks outside it are the old ones in
  // both files, and a block written rather than shared back would leave
  // the one it shared before allocated on btrfs (an extent stays allocated
  // whole while any block of it is in use). But for a block at either end
  // whose bytes outside the part another writer changed meanwhile: only
  // the part's own bytes go back there.
  const int kept = files_[0].fd.get();
  const std::uint64_t block = destination_.file_system.block_size;
  ByteRange whole = intersection(shareable(part), shareable(run.range));
  if (!whole.empty() && whole.begin < part.begin &&
      !same_bytes(kept, {whole.begin, part.begin})) {
    whole.begin += block;
  }
  if (!whole.empty() && whole.end > part.end && !same_bytes(kept, {part.end, whole.end})) {
    whole.end -= block;
  }
  if (whole.empty()) return copy_back(kept, part.begin, part);
  for (std::uint64_t position = whole.begin; position < whole.end;) {
    const std::uint64_t size = std::min(share_piece, whole.end - position);
    IoError error = share_blocks(kept, position, destination_.fd.get(), position, size);
    if (error.is(IoError::Kind::interrupted)) continue;
    if (error) {
      const ByteRange copied = intersection({position, position + size}, part);
      error = copy_back(kept, copied.begin, copied);
    }
    if (error) return error;
    position += size;
  }
  for (const ByteRange edge : {intersection({0, whole.begin}, part),
                               intersection({whole.end, UINT64_MAX}, part)}) {
    if (IoError error = edge.empty() ? IoError{} : copy_back(kept, edge.begin, edge)) return error;
  }
  return {};
}

bool OldBytes::same_bytes(int kept, ByteRange range) const {
  // Less than a block.
  char held[64 * 1024];
  char now[64 * 1024];
  if (range.length() > sizeof held) return false;
  const auto size = static_cast<std::size_t>(range.length());
  std::size_t got_held = 0;
  std::size_t got_now = 0;
  return !pread_full(kept, held, size, range.begin, got_held) &&
         !pread_full(destination_.fd.get(), now, size, range.begin, got_now) &&
         got_held == size && got_now == size && std::memcmp(held, now, size) == 0;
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
  const int fd = destination_.fd.get();
  const auto zero = [&](ByteRange part) {
    if (part.empty()) return;
    IoError error = zero_keeping_space(fd, part);
    if (error.is_unsupported()) {
      static const char zeros[64 * 1024] = {};
      error = {};
      for (std::uint64_t at = part.begin; at < part.end && !error;) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, part.end - at));
        std::size_t written = 0;
        error = pwrite_full(fd, zeros, size, at, written);
        at += size;
      }
    }
    if (error) {
      add(not_zeroed, part);
      if (!first_error) first_error = error;
    }
  };
  for (std::uint64_t position = range.begin; position < range.end;) {
    const ByteRange data = next_data(destination_, position, range.end);
    if (data.empty()) break;
    std::uint64_t at = data.begin;
    for (const ByteRange& hole : empty_before) {
      const ByteRange empty = intersection(hole, {at, data.end});
      if (empty.empty()) continue;
      zero({at, empty.begin});
      IoError error = punch_hole(fd, empty);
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
  const bool regular = destination_.regular();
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
  if (destination_.kind == FileKind::block_device) {
    if (IoError error = flush_to_storage(destination_.fd.get())) failed(error, inside);
  }
  return result;
}

}  // namespace kelvaro
