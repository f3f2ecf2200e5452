// Holes and allocation on Windows. Only a sparse file (NTFS, ReFS) has
// holes: FSCTL_QUERY_ALLOCATED_RANGES lists where it has space, and
// FSCTL_SET_ZERO_DATA frees a range of it. No call reserves a range of a
// file without writing it or changing its length (FileAllocationInfo sets
// an allocation that may cut the end of file short, and is given back when
// the last handle closes), so nothing is reserved.
#include <algorithm>
#include <cstdint>

#include "platform/space.h"
#include "platform/windows/internal.h"

namespace kelvaro {
namespace windows {
namespace {

// What one query lists at most: enough for the data runs of a piece of
// the copy, and bounded on the stack.
constexpr std::size_t ranges_per_query = 64;

// The largest offset the call takes: offset plus length must fit in a
// signed 64-bit number.
constexpr std::uint64_t largest_offset = INT64_MAX;

// One FSCTL_QUERY_ALLOCATED_RANGES for `range`.
IoError query_allocated(HANDLE handle, ByteRange range, AllocatedRanges& listed) {
  listed = {};
  const ByteRange asked = intersection(range, {0, largest_offset});
  if (asked.empty()) {
    listed.complete = true;
    return {};
  }
  FILE_ALLOCATED_RANGE_BUFFER query{};
  query.FileOffset.QuadPart = static_cast<LONGLONG>(asked.begin);
  query.Length.QuadPart = static_cast<LONGLONG>(asked.length());
  FILE_ALLOCATED_RANGE_BUFFER found[ranges_per_query];
  DWORD bytes = 0;
  const bool all = ::DeviceIoControl(handle, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query,
                                     found, sizeof found, &bytes, nullptr) != 0;
  // More ranges than fit: those that do are listed, and the rest is asked
  // for from where they end.
  if (!all && ::GetLastError() != ERROR_MORE_DATA) return last_error();
  listed.complete = all;
  for (DWORD i = 0; i < bytes / sizeof found[0]; ++i) {
    const auto begin = static_cast<std::uint64_t>(found[i].FileOffset.QuadPart);
    const auto length = static_cast<std::uint64_t>(found[i].Length.QuadPart);
    // NTFS rounds the range asked for out to its allocation units.
    const ByteRange clipped = intersection({begin, begin + length}, asked);
    if (!clipped.empty()) listed.ranges.push_back(clipped);
  }
  return {};
}

}  // namespace

DataSeek data_in(const AllocatedRanges& listed, std::uint64_t offset, std::uint64_t end) {
  if (listed.ranges.empty()) {
    return {listed.complete ? DataSeek::Status::only_holes : DataSeek::Status::unknown, {}};
  }
  // Ranges that touch are one run of data.
  ByteRange run = listed.ranges.front();
  for (std::size_t i = 1; i < listed.ranges.size() && listed.ranges[i].begin <= run.end; ++i) {
    run.end = std::max(run.end, listed.ranges[i].end);
  }
  const ByteRange data = intersection(run, {offset, end});
  if (data.empty()) return {DataSeek::Status::only_holes, {}};
  return {DataSeek::Status::found, data};
}

}  // namespace windows

MapStatus list_allocated(int fd, ByteRange range, std::size_t max_extents, Extents,
                         std::vector<ByteRange>& extents, IoError& write_back_error) {
  if (range.empty()) return MapStatus::listed;
  const HANDLE handle = windows::handle_of(fd);
  // Only a sparse file has anything but one allocated range. Its data
  // still in the cache is written out first, so that none of it can be
  // taken for a hole; a failure there says that written bytes did not
  // reach the file.
  if (windows::is_sparse(handle) && !::FlushFileBuffers(handle)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ||
        error == ERROR_INVALID_FUNCTION) {
      return MapStatus::failed;
    }
    write_back_error = windows::error_of(error);
    return MapStatus::write_back_failed;
  }
  // The list shows where the file has space, not whether it was written:
  // every kind of extent is listed alike, as what may hold data.
  for (std::uint64_t position = range.begin; position < range.end;) {
    windows::AllocatedRanges listed;
    if (const IoError error = windows::query_allocated(handle, {position, range.end}, listed)) {
      return position == range.begin && error.code() == EOPNOTSUPP ? MapStatus::not_supported
                                                              : MapStatus::failed;
    }
    for (const ByteRange& allocated : listed.ranges) {
      if (extents.size() >= max_extents) return MapStatus::failed;
      extents.push_back(allocated);
    }
    if (listed.complete) break;
    // A list that does not move on cannot be trusted.
    if (listed.ranges.empty() || listed.ranges.back().end <= position) return MapStatus::failed;
    position = listed.ranges.back().end;
  }
  return MapStatus::listed;
}

DataSeek seek_data(int fd, std::uint64_t offset, std::uint64_t end) {
  windows::AllocatedRanges listed;
  if (windows::query_allocated(windows::handle_of(fd), {offset, end}, listed)) return {};
  return windows::data_in(listed, offset, end);
}

// The allocated ranges are asked for a range at a time (seek_data); no
// Windows file system walks to the end of the file for them.
SeekFound seek_next(int, std::uint64_t, SeekFor) { return {}; }

std::uint64_t allocated_blocks(int fd) {
  // The clusters the file takes on disk: for a sparse file those of its
  // data alone.
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(windows::handle_of(fd), FileStandardInfo, &standard,
                                      sizeof standard) ||
      standard.AllocationSize.QuadPart < 0) {
    return 0;
  }
  return (static_cast<std::uint64_t>(standard.AllocationSize.QuadPart) + 511) / 512;
}

// NTFS allocates in clusters, which the file system's block size is.
std::uint64_t allocation_unit(int) { return 0; }

bool overwrites_in_new_blocks(int) { return false; }

IoError allocate_keeping_length(int, ByteRange) { return IoError::unsupported(); }

IoError punch_hole(int fd, ByteRange range) {
  if (range.empty()) return {};
  const HANDLE handle = windows::handle_of(fd);
  // Only a sparse file gives space back; a file that is not one becomes
  // one, as a hole in it would on Linux.
  if (!windows::make_sparse(handle)) return IoError::unsupported();
  FILE_ZERO_DATA_INFORMATION zero{};
  zero.FileOffset.QuadPart = static_cast<LONGLONG>(range.begin);
  zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(range.end);
  DWORD returned = 0;
  if (!::DeviceIoControl(handle, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned,
                         nullptr)) {
    return windows::last_error();
  }
  return {};
}

void keep_gap_a_hole(int fd, std::uint64_t offset) {
  const HANDLE handle = windows::handle_of(fd);
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle, &size) &&
      offset >= static_cast<std::uint64_t>(size.QuadPart) + windows::sparse_unit) {
    windows::make_sparse(handle);
  }
}

IoError zero_keeping_space(int, ByteRange) { return IoError::unsupported(); }

// Raw devices are refused on Windows; nothing here is a device.
IoError zero_device_range(int, ByteRange) { return IoError::unsupported(); }

IoError room_for(int fd, std::uint64_t bytes) {
  wchar_t path[MAX_PATH * 4];
  wchar_t root[MAX_PATH * 4];
  // The volume's root by the file's own name, which GetDiskFreeSpaceExW
  // takes.
  const DWORD length = ::GetFinalPathNameByHandleW(windows::handle_of(fd), path,
                                                   static_cast<DWORD>(std::size(path)),
                                                   VOLUME_NAME_DOS);
  ULARGE_INTEGER available{};
  if (length == 0 || length >= std::size(path) ||
      !::GetVolumePathNameW(path, root, static_cast<DWORD>(std::size(root))) ||
      !::GetDiskFreeSpaceExW(root, &available, nullptr, nullptr)) {
    return {};
  }
  return available.QuadPart < bytes ? error_of_errno(ENOSPC) : IoError{};
}

}  // namespace kelvaro
