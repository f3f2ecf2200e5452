#include "reservation.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvaro {
namespace {

// The most holes a reservation keeps track of. Past this many, the rest of
// the block's range inside the old length is not reserved, so that memory
// stays bounded however fragmented the destination is.
constexpr std::size_t max_tracked_holes = 4096;

}  // namespace

bool restore_length(const Destination& destination, std::uint64_t block_end, int* error) {
  *error = 0;
  if (!destination.file.regular) return false;
  if (block_end <= destination.original_length) return true;
  while (::ftruncate(destination.file.fd.get(),
                     static_cast<off_t>(destination.original_length)) != 0) {
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
  return true;
}

int check_file_size_limit(const Destination& destination, std::uint64_t block_end) {
  if (!destination.file.regular) return 0;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 0;
  }
  return block_end > limit.rlim_cur ? EFBIG : 0;
}

int Reservation::reserve(std::uint64_t offset, std::uint64_t block_end) {
  if (!destination_.file.regular) return 0;
  // Inside the old length only holes take new space, and a failed or
  // unused reservation stays in them until punched out again; past the
  // end, truncating to the old length frees it.
  const std::uint64_t inside_end = std::min(block_end, destination_.original_length);
  std::uint64_t reserve_inside_end = inside_end;
  if (offset < inside_end) find_holes(offset, inside_end, reserve_inside_end);
  if (reserve_inside_end == inside_end) {
    return allocate(offset, block_end);
  }
  if (const int error = allocate(offset, reserve_inside_end)) return error;
  if (block_end > destination_.original_length) {
    return allocate(destination_.original_length, block_end);
  }
  return 0;
}

void Reservation::release_unwritten(ByteRange written) const {
  for (const ByteRange& hole : holes_) {
    punch(hole.begin, std::min(hole.end, written.begin));
    punch(std::max(hole.begin, written.end), hole.end);
  }
}

void Reservation::find_holes(std::uint64_t begin, std::uint64_t end,
                             std::uint64_t& reserve_end) {
  if (!find_holes_by_extents(begin, end, reserve_end)) {
    holes_.clear();
    reserve_end = end;
    find_holes_by_seeking(begin, end, reserve_end);
  }
}

bool Reservation::add_hole(std::uint64_t begin, std::uint64_t end,
                           std::uint64_t& reserve_end) {
  if (begin >= end) return true;
  holes_.push_back({begin, end});
  if (holes_.size() < max_tracked_holes) return true;
  reserve_end = end;
  return false;
}

bool Reservation::find_holes_by_extents(std::uint64_t begin, std::uint64_t end,
                                        std::uint64_t& reserve_end) {
  constexpr unsigned batch = 64;
  alignas(fiemap) unsigned char storage[sizeof(fiemap) + batch * sizeof(fiemap_extent)];
  auto* map = reinterpret_cast<fiemap*>(storage);
  std::uint64_t position = begin;
  while (position < end) {
    std::memset(storage, 0, sizeof storage);
    map->fm_start = position;
    map->fm_length = end - position;
    map->fm_extent_count = batch;
    if (::ioctl(destination_.file.fd.get(), FS_IOC_FIEMAP, map) != 0) return false;
    const std::uint64_t batch_start = position;
    bool last = map->fm_mapped_extents == 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if (!add_hole(position, std::min<std::uint64_t>(extent.fe_logical, end), reserve_end)) {
        return true;
      }
      position = std::max<std::uint64_t>(position, extent.fe_logical + extent.fe_length);
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
    if (last) {
      add_hole(position, end, reserve_end);
      break;
    }
    // A list that does not move on cannot be trusted.
    if (position == batch_start) return false;
  }
  return true;
}

void Reservation::find_holes_by_seeking(std::uint64_t begin, std::uint64_t end,
                                        std::uint64_t& reserve_end) {
  const int fd = destination_.file.fd.get();
  std::uint64_t position = begin;
  while (position < end) {
    const off_t hole = ::lseek(fd, static_cast<off_t>(position), SEEK_HOLE);
    // A file system without hole seeking reports none; one that refuses
    // the seek is treated the same way.
    if (hole < 0 || static_cast<std::uint64_t>(hole) >= end) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || static_cast<std::uint64_t>(data) > end) {
      data = static_cast<off_t>(end);
    }
    position = static_cast<std::uint64_t>(data);
    if (!add_hole(static_cast<std::uint64_t>(hole), position, reserve_end)) break;
  }
}

int Reservation::allocate(std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return 0;
  while (::fallocate(destination_.file.fd.get(), FALLOC_FL_KEEP_SIZE,
                     static_cast<off_t>(begin), static_cast<off_t>(end - begin)) != 0) {
    switch (errno) {
      case EINTR: continue;
      case EOPNOTSUPP:
      case ENOSYS:
      case ENODEV:
        // Nothing was reserved, so nothing needs giving back.
        holes_.clear();
        return 0;
      default: return errno;
    }
  }
  return 0;
}

void Reservation::punch(std::uint64_t begin, std::uint64_t end) const {
  if (begin >= end) return;
  while (::fallocate(destination_.file.fd.get(),
                     FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                     static_cast<off_t>(begin), static_cast<off_t>(end - begin)) != 0 &&
         errno == EINTR) {
  }
}

}  // namespace kelvaro
