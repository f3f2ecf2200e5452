// Holes and allocation on every POSIX system: SEEK_DATA and SEEK_HOLE
// where the system has them (Linux, macOS, FreeBSD, Solaris), st_blocks,
// the free space (statvfs).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/space.h"
#include "platform/system_error.h"

namespace kelvaro {

// A POSIX file system leaves a gap past the end a hole by itself.
void keep_gap_a_hole(int, std::uint64_t) {}

SeekFound seek_next(int fd, std::uint64_t offset, SeekFor what) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return {};
  const off_t found =
      ::lseek(fd, static_cast<off_t>(offset), what == SeekFor::data ? SEEK_DATA : SEEK_HOLE);
  if (found >= 0) return {SeekFound::Status::found, static_cast<std::uint64_t>(found)};
  // ENXIO: no data from there to the end of the file, or the offset lies
  // past it. Anything else: the file cannot tell.
  return {errno == ENXIO ? SeekFound::Status::none : SeekFound::Status::unknown, 0};
#else
  static_cast<void>(fd);
  static_cast<void>(offset);
  static_cast<void>(what);
  return {};
#endif
}

DataSeek seek_data(int fd, std::uint64_t offset, std::uint64_t end) {
  const SeekFound data = seek_next(fd, offset, SeekFor::data);
  switch (data.status) {
    case SeekFound::Status::found: break;
    case SeekFound::Status::none: return {DataSeek::Status::only_holes, {}};
    case SeekFound::Status::unknown: return {};
  }
  const std::uint64_t begin = std::min(data.offset, end);
  if (begin >= end) return {DataSeek::Status::only_holes, {}};
  const SeekFound hole = seek_next(fd, data.offset, SeekFor::hole);
  const std::uint64_t data_end =
      hole.status == SeekFound::Status::found ? std::min(hole.offset, end) : end;
  return {DataSeek::Status::found, {begin, std::max(begin, data_end)}};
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
