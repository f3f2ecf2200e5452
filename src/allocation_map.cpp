#include "allocation_map.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kelvaro {

MapStatus list_allocated(int fd, std::uint64_t begin, std::uint64_t end,
                         std::size_t max_extents, std::vector<ByteRange>& extents) {
  if (begin >= end) return MapStatus::listed;
  // Without this, XFS lists data written into a shared (reflinked) range
  // only once it is written back, and the range would look like a hole.
  // A count of 0 flushes through the end of the file.
  const std::uint64_t count = end - begin;
  const off_t flush_count =
      count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - begin
          ? 0
          : static_cast<off_t>(count);
  while (::sync_file_range(fd, static_cast<off_t>(begin), flush_count,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    if (errno != EINTR) return MapStatus::failed;
  }
  constexpr unsigned batch = 64;
  alignas(fiemap) unsigned char storage[sizeof(fiemap) + batch * sizeof(fiemap_extent)];
  auto* map = reinterpret_cast<fiemap*>(storage);
  std::uint64_t position = begin;
  bool first_call = true;
  while (position < end) {
    std::memset(storage, 0, sizeof storage);
    map->fm_start = position;
    map->fm_length = end - position;
    map->fm_extent_count = batch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      const bool unsupported = errno == EOPNOTSUPP || errno == ENOTTY;
      return first_call && unsupported ? MapStatus::not_supported : MapStatus::failed;
    }
    first_call = false;
    if (map->fm_mapped_extents == 0) break;
    const std::uint64_t batch_start = position;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      const std::uint64_t from = std::max<std::uint64_t>(extent.fe_logical, position);
      const std::uint64_t to = std::min<std::uint64_t>(extent.fe_logical + extent.fe_length, end);
      if (from < to) {
        if (extents.size() >= max_extents) return MapStatus::failed;
        extents.push_back({from, to});
      }
      position = std::max(position, to);
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
    if (last) break;
    // A list that does not move on cannot be trusted.
    if (position == batch_start) return MapStatus::failed;
  }
  return MapStatus::listed;
}

bool list_seek_holes(int fd, std::uint64_t begin, std::uint64_t end, std::size_t max_holes,
                     std::vector<ByteRange>& holes) {
  std::uint64_t position = begin;
  std::size_t found = 0;
  while (position < end) {
    const off_t hole = ::lseek(fd, static_cast<off_t>(position), SEEK_HOLE);
    // A file system without hole seeking reports none; one that refuses
    // the seek is treated the same way.
    if (hole < 0 || static_cast<std::uint64_t>(hole) >= end) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || static_cast<std::uint64_t>(data) > end) data = static_cast<off_t>(end);
    if (found == max_holes) return false;
    holes.push_back({static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data)});
    ++found;
    position = static_cast<std::uint64_t>(data);
  }
  return true;
}

std::uint64_t allocated_blocks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_blocks < 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks);
}

}  // namespace kelvaro
