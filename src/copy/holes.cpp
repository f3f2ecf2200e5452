#include "holes.h"

#include <algorithm>

#include "file_io.h"
#include "space.h"

namespace kelvaro::copy {

ByteRange SourceLayout::data_from(std::uint64_t offset, std::uint64_t end) {
  if (offset >= cached_.begin && offset < cached_.end) {
    return {offset, std::min(cached_.end, end)};
  }
  // Looked up to the end of the block, so that the cache serves the pieces
  // that follow.
  const std::uint64_t block_end = context_.request().source_offset + context_.request().length;
  const ByteRange data = next_data(context_.source_fd(), offset, std::max(end, block_end));
  cached_ = data;
  return {std::min(data.begin, end), std::min(data.end, end)};
}

bool SourceLayout::still_reaches(std::uint64_t end) {
  if (current_length(context_.source_fd(), end) >= end) return true;
  context_.fail(CopyFailure::source_ended, {});
  return false;
}

namespace {

// Writes zero bytes over `range` of the destination.
Step write_zeros(CopyContext& context, ByteRange range) {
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
  return Step::done;
}

}  // namespace

Step land_hole(CopyContext& context, ByteRange destination) {
  const int fd = context.destination_fd();
  const bool regular = context.request().destination->regular();
  const ByteRange inside = intersection(destination, {0, context.request().destination_length});
  std::uint64_t position = inside.begin;
  while (position < inside.end) {
    // Data of a device is all of it; preallocated space reads as a hole.
    const ByteRange data =
        regular ? next_data(fd, position, inside.end) : ByteRange{position, inside.end};
    if (data.empty()) break;
    context.touch(data);
    IoError error = regular ? punch_hole(fd, data) : IoError::from_errno(EOPNOTSUPP);
    if (error.is(EOPNOTSUPP)) {
      if (write_zeros(context, data) != Step::done) return Step::failed;
    } else if (error) {
      return context.fail(CopyFailure::write_failed, error);
    }
    position = data.end;
  }
  return Step::done;
}

}  // namespace kelvaro::copy
