// The old bytes kept in temporary files, before the first write: the
// landing's blocks shared into a file on the destination's own file system,
// or its data copied aside into files in the temporary directory; and how
// they go back.
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "io/aligned_buffer.h"
#include "old_bytes.h"
#include "platform/interrupt.h"

namespace kelvaro {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// From this much on, parts of the copy aside go at once, each into a file
// of its own (one file's writes wait on its lock), on up to this many
// threads (doc/performance.md, "Keeping the old bytes").
constexpr std::uint64_t parallel_keeping = 16 * MiB;
constexpr unsigned max_keeping_threads = 4;
// What one read and one write move while copying aside or back.
constexpr std::size_t transfer_size = 512 * 1024;
// What one call shares, so that a stop never waits long (sharing a
// fragmented range is slow).
constexpr std::uint64_t share_piece = 64 * MiB;

std::uint64_t round_down(std::uint64_t value, std::uint64_t unit) { return value / unit * unit; }
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
  return round_down(value + unit - 1, unit);
}

// Room kept free beyond what the kept and the new data take: for the file
// systems' own metadata.
std::uint64_t room_to_spare(std::uint64_t data) { return MiB + data / 64; }

using File = KeepingSpace::File;

// Copies `size` bytes from `from` at `from_offset` to `to` at `to_offset`
// through `buffer` (transfer_size bytes).
IoError transfer(KeepingSpace& space, File from, std::uint64_t from_offset, File to,
                 std::uint64_t to_offset, std::uint64_t size, char* buffer) {
  for (std::uint64_t done = 0; done < size;) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(transfer_size, size - done));
    std::size_t got = 0;
    if (IoError error = space.read(from, buffer, count, from_offset + done, got)) return error;
    // The kept bytes lie inside the file's old length, so a short read
    // means the file was cut short meanwhile.
    if (got < count) return IoError::ended_early();
    std::size_t written = 0;
    if (IoError error = space.write(to, buffer, count, to_offset + done, written)) return error;
    done += count;
  }
  return {};
}

// Closes the files opened for keeping that is not going ahead.
struct ClosedUnlessKept {
  KeepingSpace& space;
  bool kept = false;
  ~ClosedUnlessKept() {
    if (!kept) space.close_files();
  }
};

}  // namespace

bool OldBytes::only_written_data() {
  // Runs of data as SEEK_DATA finds them also hold preallocated space that
  // pages in memory cover, which reads as zeros; shared, such space would
  // not come back as it was (XFS shares no unwritten extent). The extent
  // list, read once what is in memory is written out, tells it apart:
  // the runs keep what was written, and the rest counts as holes.
  std::vector<ByteRange> written;
  if (space_.list_written(inside_, max_runs, written) != MapStatus::listed) return false;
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
  if (!space_.regular() || space_.block_size() == 0) return false;
  File to = 0;
  const IoError opened = space_.open_sharing_file(to);
  may_share_ = !opened.is_unsupported();
  if (opened) return false;
  ClosedUnlessKept closing{space_};
  if (!only_written_data()) return false;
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
  if (!anew && space_.room_for(KeepingSpace::destination, written_over + room_to_spare(data))) {
    return false;
  }
  const AlignedBuffer buffer = make_page_aligned_buffer(transfer_size);
  if (!buffer) return false;
  for (const Run& run : runs_) {
    const ByteRange whole = shareable(run.range);
    // Shared first, so that a file system that cannot share says so before
    // anything is copied.
    for (std::uint64_t position = whole.begin; position < whole.end;) {
      if (should_stop()) {
        closing.kept = true;
        give_up(Keeping::stopped, {});
        return true;
      }
      const std::uint64_t size = std::min(share_piece, whole.end - position);
      const IoError error = space_.share(KeepingSpace::destination, position, to, position, size);
      if (error.is(IoError::Kind::interrupted)) continue;
      // Any refusal (no sharing here, no room for the metadata) leaves
      // copying aside to try.
      if (error) return false;
      position += size;
    }
    const ByteRange edge = whole.empty() ? run.range : ByteRange{whole.end, run.range.end};
    if (!edge.empty() && transfer(space_, KeepingSpace::destination, edge.begin, to, edge.begin,
                                  edge.length(), buffer.get())) {
      return false;
    }
  }
  closing.kept = true;
  store_ = Store::shared;
  files_.push_back(to);
  return true;
}

IoError OldBytes::copy_part(std::uint64_t from, std::uint64_t to, const StopCheck& should_stop) {
  const AlignedBuffer buffer = make_page_aligned_buffer(transfer_size);
  if (!buffer) return IoError::out_of_memory();
  const File file = files_[static_cast<std::size_t>(from / part_size_)];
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
      if (IoError error = transfer(space_, KeepingSpace::destination,
                                   run->range.begin + (position - run->at), file,
                                   position - file_start, size, buffer.get())) {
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
      data >= parallel_keeping ? std::min(space_.threads(), max_keeping_threads) : 1;
  part_size_ = round_up((data + parts - 1) / parts, 64 * 1024);
  bool beside = false;
  for (unsigned i = 0; i < parts; ++i) {
    File file = 0;
    if (IoError error = space_.open_aside_file(file, beside)) {
      return give_up(Keeping::failed, error);
    }
    files_.push_back(file);
  }
  // Where the temporary files lie on the destination's own file system,
  // the kept bytes take room that the copy needs: they must fit beside all
  // of it. The copy takes room for what lands in holes and past the old
  // end, and where blocks are shared (copy on write), for all of the
  // landing.
  const std::uint64_t copy_needs = landing.length() - (may_share_ ? 0 : data);
  const std::uint64_t needed = data + room_to_spare(data) + (beside ? copy_needs : 0);
  if (IoError error = space_.room_for(files_[0], needed)) return give_up(Keeping::failed, error);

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
  const std::uint64_t block = space_.block_size();
  const ByteRange blocks{round_down(range.begin, block),
                         std::min(round_up(range.end, block), round_down(original_length_, block))};
  return blocks.empty() ? ByteRange{} : blocks;
}

IoError OldBytes::copy_back(File from, std::uint64_t from_offset, ByteRange to) {
  const AlignedBuffer buffer = make_page_aligned_buffer(transfer_size);
  if (!buffer) return IoError::out_of_memory();
  return transfer(space_, from, from_offset, KeepingSpace::destination, to.begin, to.length(),
                  buffer.get());
}

IoError OldBytes::write_back_aside(ByteRange part, std::uint64_t stream) {
  for (std::uint64_t position = part.begin; position < part.end;) {
    const std::uint64_t at = stream + (position - part.begin);
    const std::uint64_t file_start = at / part_size_ * part_size_;
    const std::uint64_t end = std::min(part.end, position + (file_start + part_size_ - at));
    if (IoError error = copy_back(files_[static_cast<std::size_t>(at / part_size_)],
                                  at - file_start, {position, end})) {
      return error;
    }
    position = end;
  }
  return {};
}

IoError OldBytes::share_back(const Run& run, ByteRange part) {
  // The blocks shared back, which moves no data and needs no room; what
  // cannot be shared back, and the old end's block, copied. Whole blocks,
  // not only the part: bytes of those blocks outside it are the old ones in
  // both files, and a block written rather than shared back would leave
  // the one it shared before allocated on btrfs (an extent stays allocated
  // whole while any block of it is in use). But for a block at either end
  // whose bytes outside the part another writer changed meanwhile: only
  // the part's own bytes go back there.
  const File kept = files_[0];
  const std::uint64_t block = space_.block_size();
  ByteRange whole = intersection(shareable(part), shareable(run.range));
  if (!whole.empty() && whole.begin < part.begin && !same_bytes({whole.begin, part.begin})) {
    whole.begin += block;
  }
  if (!whole.empty() && whole.end > part.end && !same_bytes({part.end, whole.end})) {
    whole.end -= block;
  }
  if (whole.empty()) return copy_back(kept, part.begin, part);
  for (std::uint64_t position = whole.begin; position < whole.end;) {
    const std::uint64_t size = std::min(share_piece, whole.end - position);
    IoError error = space_.share(kept, position, KeepingSpace::destination, position, size);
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

bool OldBytes::same_bytes(ByteRange range) {
  // Less than a block.
  char held[64 * 1024];
  char now[64 * 1024];
  if (range.length() > sizeof held) return false;
  const auto size = static_cast<std::size_t>(range.length());
  std::size_t got_held = 0;
  std::size_t got_now = 0;
  return !space_.read(files_[0], held, size, range.begin, got_held) &&
         !space_.read(KeepingSpace::destination, now, size, range.begin, got_now) &&
         got_held == size && got_now == size && std::memcmp(held, now, size) == 0;
}

}  // namespace kelvaro
