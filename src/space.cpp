#include "space.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>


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
    if (errno != EINTR) return IoError::last();
  }
  return {};
}

// Whether a failed flush says that the file could not be flushed at all,
// rather than that bytes did not reach it.
bool cannot_flush(const IoError& error) {
  return error.is(EINVAL) || error.is(ESPIPE) || error.is(EBADF) || error.is(ENOSYS) ||
         error.is(EOPNOTSUPP) || error.is(ENOMEM);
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
      case ENODEV: return IoError::from_errno(EOPNOTSUPP);
      default: return IoError::last();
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

namespace {

// Whether SEEK_DATA and SEEK_HOLE tell the file's data from its holes
// also for data not yet written back.
bool seeks_data(const OpenedFile& file) {
  return file.regular() &&
         (static_cast<unsigned long>(file.file_system) & 0xffffffffu) != FUSE_SUPER_MAGIC;
}

}  // namespace

bool list_seek_holes(const OpenedFile& file, ByteRange range, std::size_t max_holes,
                     std::vector<ByteRange>& holes) {
  if (!seeks_data(file)) return true;
  const int fd = file.fd.get();
  std::uint64_t position = range.begin;
  std::size_t found = 0;
  while (position < range.end) {
    const off_t hole = ::lseek(fd, static_cast<off_t>(position), SEEK_HOLE);
    // A file system without hole seeking reports none; one that refuses
    // the seek is treated the same way.
    if (hole < 0 || static_cast<std::uint64_t>(hole) >= range.end) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || static_cast<std::uint64_t>(data) > range.end) {
      data = static_cast<off_t>(range.end);
    }
    if (found == max_holes) return false;
    holes.push_back({static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data)});
    ++found;
    position = static_cast<std::uint64_t>(data);
  }
  return true;
}

ByteRange next_data(const OpenedFile& file, std::uint64_t offset, std::uint64_t end) {
  if (offset >= end) return {end, end};
  if (!seeks_data(file)) return {offset, end};
  const int fd = file.fd.get();
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    // ENXIO: only a hole up to the end of the file. Anything else: the
    // file cannot tell, so all of it counts as data.
    return errno == ENXIO ? ByteRange{end, end} : ByteRange{offset, end};
  }
  const auto begin = std::min(static_cast<std::uint64_t>(data), end);
  if (begin >= end) return {end, end};
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  const std::uint64_t data_end =
      hole < 0 ? end : std::min(static_cast<std::uint64_t>(hole), end);
  return {begin, std::max(begin, data_end)};
}

namespace {

// cachestat(2), which the C library does not wrap yet; the number is the
// same on every architecture.
constexpr long cachestat_call = 451;

struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};

struct Cachestat {
  std::uint64_t cached_pages;
  std::uint64_t dirty_pages;
  std::uint64_t writeback_pages;
  std::uint64_t evicted_pages;
  std::uint64_t recently_evicted_pages;
};

}  // namespace

std::optional<std::uint64_t> cached_bytes(int fd, ByteRange range) {
  CachestatRange asked{range.begin, range.length()};
  Cachestat stat{};
  if (range.empty() || ::syscall(cachestat_call, fd, &asked, &stat, 0) != 0) return std::nullopt;
  return stat.cached_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

// How many bytes of `range` hold data, by SEEK_DATA, counted until there
// are `enough`; past `max_runs` runs of data, the rest counts as data too.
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

bool uncached_data_exceeds(const OpenedFile& file, ByteRange range, std::uint64_t bytes) {
  const std::optional<std::uint64_t> cached = cached_bytes(file.fd.get(), range);
  if (!cached) return false;
  const std::uint64_t data = data_bytes(file, range, 4096);
  return data > *cached && data - *cached > bytes;
}

bool holds_data(const OpenedFile& file, ByteRange range, std::uint64_t bytes) {
  return data_bytes(file, range, SIZE_MAX, bytes) >= bytes;
}

std::uint64_t allocated_blocks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_blocks < 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks);
}

IoError allocate_keeping_length(int fd, ByteRange range) {
  return fallocate_retrying(fd, FALLOC_FL_KEEP_SIZE, range);
}

IoError punch_hole(int fd, ByteRange range) {
  return fallocate_retrying(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, range);
}

IoError zero_keeping_space(int fd, ByteRange range) {
  return fallocate_retrying(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, range);
}

}  // namespace kelvaro
