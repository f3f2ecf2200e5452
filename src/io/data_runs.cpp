#include "data_runs.h"

#include <algorithm>
#include <optional>

#include "platform/page_cache.h"
#include "platform/space.h"

namespace kelvaro {
namespace {

bool holes_can_be_told(const OpenedFile& file) {
  return file.regular() && file.file_system.reports_holes;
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
  const DataSeek seek = seek_data(file.fd.get(), offset, end);
  switch (seek.status) {
    case DataSeek::Status::found: return seek.data;
    case DataSeek::Status::only_holes: return {end, end};
    case DataSeek::Status::unknown: break;
  }
  return {offset, end};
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
