// Holes and allocation on every POSIX system: SEEK_DATA and SEEK_HOLE
// where the system has them (Linux, macOS, FreeBSD, Solaris), st_blocks,
// the free space (statvfs).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/space.h"
#include "platform/system_error.h"

namespace kelvaro {

// A POSIX file system leaves a gap past the end a hole by itself.
void keep_gap_a_hole(int, std::uint64_t) {}

DataSeek seek_data(int fd, std::uint64_t offset, std::uint64_t end) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    // ENXIO: only a hole up to the end of the file. Anything else: the
    // file cannot tell.
    return {errno == ENXIO ? DataSeek::Status::only_holes : DataSeek::Status::unknown, {}};
  }
  const auto begin = std::min(static_cast<std::uint64_t>(data), end);
  if (begin >= end) return {DataSeek::Status::only_holes, {}};
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  const std::uint64_t data_end =
      hole < 0 ? end : std::min(static_cast<std::uint64_t>(hole), end);
  return {DataSeek::Status::found, {begin, std::max(begin, data_end)}};
#else
  static_cast<void>(fd);
  static_cast<void>(offset);
  static_cast<void>(end);
  return {};
#endif
}

IoError room_for(int fd, std::uint64_t bytes) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return {};
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  return static_cast<std::uint64_t>(fs.f_bavail) * unit < bytes ? error_of_errno(ENOSPC) : IoError{};
}

std::uint64_t allocated_blocks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_blocks < 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks);
}

}  // namespace kelvaro
