#include "holes.h"

#include <algorithm>
#include <vector>

#include "io/file_io.h"
#include "io/data_runs.h"
#include "platform/space.h"

namespace kelvaro::copy {

ByteRange SourceLayout::data_from(std::uint64_t offset, std::uint64_t end) {
  if (offset >= looked_from_ && offset < cached_.end) {
    const std::uint64_t begin = std::max(offset, cached_.begin);
    return {std::min(begin, end), std::min(cached_.end, end)};
  }
  // Looked up to the end of the block, so that the cache serves the pieces
  // that follow.
  const std::uint64_t block_end = context_.request().source_offset + context_.request().length;
  const ByteRange data = next_data(*context_.request().source, offset, std::max(end, block_end));
  looked_from_ = offset;
  cached_ = data;
  if (!data.empty()) known_reach_ = std::max(known_reach_, data.end);
  return {std::min(data.begin, end), std::min(data.end, end)};
}

bool SourceLayout::still_reaches(std::uint64_t end) {
  if (end <= known_reach_ || current_length(context_.source_fd(), end) >= end) return true;
  context_.fail(CopyFailure::source_ended, {});
  return false;
}

namespace {

// Writes zero bytes over `range` of the destination.
Result write_zeros(CopyContext& context, ByteRange range) {
  static const char zeros[64 * 1024] = {};
  for (std::uint64_t position = range.begin; position < range.end;) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, range.end - position));
    std::size_t written = 0;
    if (IoError error = pwrite_full(context.destination_fd(), zeros, size, position, written)) {
      return context.fail(CopyFailure::write_failed, error);
    }
    position += size;
  }
  return Result::done;
}

// Makes `range` of a block device read as zero bytes: its whole 4 KiB by
// the device's own command, in steps so that a stop waits for one step at
// most (a card without the command has the kernel write the zeros); the
// rest, and whatever the device refuses, by writing zeros.
Result zero_on_device(CopyContext& context, ByteRange range) {
  constexpr std::uint64_t unit = 4096;
  constexpr std::uint64_t step = std::uint64_t{64} << 20;
  const ByteRange whole{(range.begin + unit - 1) / unit * unit, range.end / unit * unit};
  if (whole.empty()) return write_zeros(context, range);
  if (write_zeros(context, {range.begin, whole.begin}) != Result::done) return Result::failed;
  for (std::uint64_t position = whole.begin; position < whole.end;) {
    if (context.should_stop()) return Result::failed;
    const ByteRange part{position, position + std::min(step, whole.end - position)};
    if (zero_device_range(context.destination_fd(), part) &&
        write_zeros(context, part) != Result::done) {
      return Result::failed;
    }
    position = part.end;
  }
  return write_zeros(context, {whole.end, range.end});
}

// Makes `data`, a range that SEEK_DATA finds data in, read as zero bytes.
// Only what the extent list shows written is punched: SEEK_DATA also
// counts cached pages over preallocated space, which reads as zero already
// and is the user's to keep. Where the list fails, the range is zeroed in
// place and keeps its space; on tmpfs, which has none, SEEK_DATA is exact.
Result zero_data(CopyContext& context, ByteRange data) {
  const int fd = context.destination_fd();
  std::vector<ByteRange> written;
  IoError write_back_error;
  const MapStatus status =
      list_allocated(fd, data, 4096, Extents::written, written, write_back_error);
  if (status == MapStatus::write_back_failed) {
    return context.fail(CopyFailure::write_failed, write_back_error);
  }
  if (status == MapStatus::not_supported) written.assign(1, data);
  if (status == MapStatus::failed) {
    context.touch(data);
    const IoError error = zero_keeping_space(fd, data);
    if (error.is_unsupported()) return write_zeros(context, data);
    return error ? context.fail(CopyFailure::write_failed, error) : Result::done;
  }
  for (const ByteRange& range : written) {
    context.touch(range);
    const IoError error = punch_hole(fd, range);
    if (error.is_unsupported()) {
      if (write_zeros(context, range) != Result::done) return Result::failed;
    } else if (error) {
      return context.fail(CopyFailure::write_failed, error);
    }
  }
  return Result::done;
}

}  // namespace

Result land_hole(CopyContext& context, ByteRange destination) {
  const ByteRange inside = intersection(destination, {0, context.request().destination_length});
  context.keep_before_write(inside);
  // A device's bytes are all data, and get zeros, never a discard.
  if (!context.request().destination->regular()) {
    if (inside.empty()) return Result::done;
    context.touch(inside);
    return context.request().destination->kind == FileKind::block_device
               ? zero_on_device(context, inside)
               : write_zeros(context, inside);
  }
  for (std::uint64_t position = inside.begin; position < inside.end;) {
    const ByteRange data = next_data(*context.request().destination, position, inside.end);
    if (data.empty()) break;
    if (zero_data(context, data) != Result::done) return Result::failed;
    position = data.end;
  }
  return Result::done;
}

}  // namespace kelvaro::copy
