// Allocation on Linux: the extent list (FIEMAP), written out first with
// sync_file_range, and fallocate's modes that keep the length, punch and
// zero.
#include "platform/space.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/linux/file_systems.h"
#include "platform/system_error.h"

namespace kelvaro {
namespace {

// Writes out the range's dirty pages and waits for them. Without this, XFS
// lists data written into a shared (reflinked) range only once it is
// written back, and the range looks like a hole.
IoError flush(int fd, ByteRange range) {
  // A count of 0 flushes through the end of the file.
  const auto largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  const off_t count =
      range.length() > largest - range.begin ? 0 : static_cast<off_t>(range.length());
  while (::sync_file_range(fd, static_cast<off_t>(range.begin), count,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    if (errno != EINTR) return last_errno();
  }
  return {};
}

// Whether a failed flush says that the file could not be flushed at all,
// rather than that bytes did not reach it.
bool cannot_flush(const IoError& error) {
  const int code = error.code();
  return code == EINVAL || code == ESPIPE || code == EBADF || code == ENOSYS ||
         code == EOPNOTSUPP || code == ENOMEM;
}

IoError fallocate_retrying(int fd, int mode, ByteRange range) {
  if (range.empty()) return {};
  while (::fallocate(fd, mode, static_cast<off_t>(range.begin),
                     static_cast<off_t>(range.length())) != 0) {
    switch (errno) {
      // Whether a signal stops the run is the caller's to decide, between
      // calls; a call it cut short is made again.
      case EINTR: continue;
      case EOPNOTSUPP:
      case ENOSYS:
      case ENODEV: return IoError::unsupported();
      default: return last_errno();
    }
  }
  return {};
}

}  // namespace

MapStatus list_allocated(int fd, ByteRange range, std::size_t max_extents, Extents kinds,
                         std::vector<ByteRange>& extents, IoError& write_back_error) {
  if (range.empty()) return MapStatus::listed;
  if (const IoError error = flush(fd, range)) {
    if (cannot_flush(error)) return MapStatus::failed;
    write_back_error = error;
    return MapStatus::write_back_failed;
  }
  constexpr unsigned batch = 64;
  alignas(fiemap) unsigned char storage[sizeof(fiemap) + batch * sizeof(fiemap_extent)];
  auto* map = reinterpret_cast<fiemap*>(storage);
  std::uint64_t position = range.begin;
  bool first_call = true;
  while (position < range.end) {
    std::memset(storage, 0, sizeof storage);
    map->fm_start = position;
    map->fm_length = range.end - position;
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
      // Extents may reach past either end of the range (XFS lists
      // preallocation across the end of the file).
      const ByteRange clipped = intersection(
          {extent.fe_logical, extent.fe_logical + extent.fe_length}, {position, range.end});
      const bool delayed = (extent.fe_flags & FIEMAP_EXTENT_DELALLOC) != 0;
      const bool unwritten = (extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0;
      // Delayed extents may hold data not yet written out: btrfs still
      // lists some so after the flush.
      const bool listed = kinds == Extents::any || (kinds == Extents::placed && !delayed) ||
                          (kinds == Extents::written && (delayed || !unwritten));
      if (!clipped.empty()) {
        if (listed) {
          if (extents.size() >= max_extents) return MapStatus::failed;
          extents.push_back(clipped);
        }
        position = clipped.end;
      }
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
    if (last) break;
    // A list that does not move on cannot be trusted.
    if (position == batch_start) return MapStatus::failed;
  }
  return MapStatus::listed;
}

std::uint64_t allocation_unit(int fd) {
  fsxattr attributes{};
  if (::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) != 0) return 0;
  return attributes.fsx_extsize;
}

IoError allocate_keeping_length(int fd, ByteRange range) {
  return fallocate_retrying(fd, FALLOC_FL_KEEP_SIZE, range);
}

IoError punch_hole(int fd, ByteRange range) {
  return fallocate_retrying(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, range);
}

IoError zero_device_range(int fd, ByteRange range) {
  // On a block device this is blkdev_issue_zeroout without unmapping; the
  // kernel drops the range from the device's page cache first, and refuses
  // (EBUSY) where a file system holds the device.
  return fallocate_retrying(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, range);
}

IoError zero_keeping_space(int fd, ByteRange range) {
  return fallocate_retrying(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, range);
}

bool overwrites_in_new_blocks(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 ||
      !file_system_with_magic(static_cast<unsigned long>(fs.f_type)).writes_anew) {
    return false;
  }
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) == 0;
}

}  // namespace kelvaro
