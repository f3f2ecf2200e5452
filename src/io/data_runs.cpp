#include "data_runs.h"

#include <algorithm>
#include <optional>

#include "platform/page_cache.h"
#include "platform/space.h"
#include "platform/system.h"

namespace kelvaro {
namespace {

// One seek for data at a page costs about as much as a seek for a hole
// walking over this many pages (doc/performance.md, "tmpfs").
constexpr std::uint64_t pages_walked_per_seek = 8;

bool holes_can_be_told(const OpenedFile& file) {
  return file.regular() && file.file_system.reports_holes;
}

// Where the run of data that begins at `begin` ends, up to `end`, in a file
// whose seek for a hole walks every page up to it. Where the file runs on
// far past `end`, that walk would cost what the rest of the file holds;
// a seek for data at each page of the range reads that page alone where
// it holds data, and the first that finds none there is where the run
// ends. A walk costs no more where little of the file follows.
std::uint64_t end_of_walked_run(const OpenedFile& file, std::uint64_t begin, std::uint64_t end) {
  const int fd = file.fd.get();
  const std::uint64_t after = file.length > end ? file.length - end : 0;
  if (after / pages_walked_per_seek <= end - begin) {
    const SeekFound hole = seek_next(fd, begin, SeekFor::hole);
    return hole.status == SeekFound::Status::found ? std::clamp(hole.offset, begin, end) : end;
  }
  // A file cut short since it was opened may end inside the last page
  // found to hold data; one cut short before `begin` shows when it is read.
  const auto up_to_length = [fd, begin](std::uint64_t at) {
    const std::uint64_t length = current_length(fd, at);
    return length > begin ? std::min(at, length) : at;
  };
  const std::uint64_t page = page_size();
  for (std::uint64_t at = begin / page * page + page; at < end; at += page) {
    const SeekFound data = seek_next(fd, at, SeekFor::data);
    switch (data.status) {
      case SeekFound::Status::found:
        if (data.offset == at) continue;
        return at;
      // No data from `at` on, or the file ends before it.
      case SeekFound::Status::none: return up_to_length(at);
      case SeekFound::Status::unknown: return end;
    }
  }
  return up_to_length(end);
}

// How many bytes of `range` hold data, counted until there are `enough`;
// past `max_runs` runs of data, the rest counts as data too.
std::uint64_t data_bytes(const OpenedFile& file, ByteRange range, std::size_t max_runs,
                         std::uint64_t enough = UINT64_MAX) {
  std::uint64_t bytes = 0;
  std::uint64_t position = range.begin;
  for (std::size_t runs = 0; position < range.end && bytes < enough; ++runs) {
    if (runs == max_runs) return bytes + (range.end - position);
    const ByteRange data = next_data(file, position, range.end);
    if (data.empty()) break;
    bytes += data.length();
    position = data.end;
  }
  return bytes;
}

}  // namespace

ByteRange next_data(const OpenedFile& file, std::uint64_t offset, std::uint64_t end) {
  if (offset >= end) return {end, end};
  if (!holes_can_be_told(file)) return {offset, end};
  if (!file.file_system.seeking_walks_pages) {
    const DataSeek seek = seek_data(file.fd.get(), offset, end);
    switch (seek.status) {
      case DataSeek::Status::found: return seek.data;
      case DataSeek::Status::only_holes: return {end, end};
      case DataSeek::Status::unknown: break;
    }
    return {offset, end};
  }
  const SeekFound data = seek_next(file.fd.get(), offset, SeekFor::data);
  switch (data.status) {
    case SeekFound::Status::found: break;
    case SeekFound::Status::none: return {end, end};
    case SeekFound::Status::unknown: return {offset, end};
  }
  if (data.offset >= end) return {end, end};
  const std::uint64_t begin = std::max(offset, data.offset);
  return {begin, end_of_walked_run(file, begin, end)};
}

bool list_seek_holes(const OpenedFile& file, ByteRange range, std::size_t max_holes,
                     std::vector<ByteRange>& holes) {
  if (!holes_can_be_told(file)) return true;
  std::uint64_t position = range.begin;
  std::size_t found = 0;
  while (position < range.end) {
    const ByteRange data = next_data(file, position, range.end);
    if (position < data.begin) {
      if (found == max_holes) return false;
      holes.push_back({position, data.begin});
      ++found;
    }
    if (data.empty()) break;
    position = data.end;
  }
  return true;
}

bool holds_data(const OpenedFile& file, ByteRange range, std::uint64_t bytes) {
  return data_bytes(file, range, SIZE_MAX, bytes) >= bytes;
}

bool uncached_data_exceeds(const OpenedFile& file, ByteRange range, std::uint64_t bytes) {
  const std::optional<std::uint64_t> cached = cached_bytes(file.fd.get(), range);
  if (!cached) return false;
  const std::uint64_t data = data_bytes(file, range, 4096);
  return data > *cached && data - *cached > bytes;
}

}  // namespace kelvaro
