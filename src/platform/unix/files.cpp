// Files on every POSIX system (Linux, macOS, the BSDs) through POSIX.1-2017: open, fstat, lseek, pread and pwrite,
// ftruncate, close.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/system_error.h"
#include "platform/unix/internal.h"

namespace kelvaro {
namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISBLK(mode)) return FileKind::block_device;
  if (S_ISCHR(mode)) return FileKind::character_device;
  return FileKind::other;
}

void fill_from_stat(const struct stat& st, OpenedFile& file) {
  file.kind = kind_of(st.st_mode);
  file.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   0};
  file.special_device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)
                            ? static_cast<std::uint64_t>(st.st_rdev)
                            : 0;
}

}  // namespace

void close_descriptor(int fd) { ::close(fd); }

IoError open_file(const char* path, OpenMode mode, OpenedFile& file) {
  file.path = path;
  const int access = mode == OpenMode::read_only ? O_RDONLY : O_RDWR;
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open.
  UniqueFd fd(::open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    const int error = errno;
    // A socket cannot be opened at all (ENXIO); like a FIFO, it has no
    // offsets to read or write at.
    struct stat st {};
    if (error == ENXIO && ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
      return IoError::of_system(IoError::Kind::not_seekable, error);
    }
    return error_of_errno(error);
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_errno();
  if (S_ISDIR(st.st_mode)) return error_of_errno(EISDIR);
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return last_errno();
  // Regular files ignore O_NONBLOCK, but a seekable device might not.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return last_errno();
  }
  file.file_system = file_system_of(fd.get());
  fill_from_stat(st, file);
  file.fd = std::move(fd);
  file.length = static_cast<std::uint64_t>(end);
  return {};
}

IoError read_once(int fd, void* buffer, std::size_t count, std::uint64_t offset,
                  std::size_t& got) {
  got = 0;
  const ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
  if (n < 0) return last_errno();
  got = static_cast<std::size_t>(n);
  return {};
}

IoError write_once(int fd, const void* buffer, std::size_t count, std::uint64_t offset,
                   std::size_t& written) {
  written = 0;
  const ssize_t n = ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
  if (n < 0) return last_errno();
  written = static_cast<std::size_t>(n);
  return {};
}

IoError write_here_once(int fd, const void* buffer, std::size_t count, std::size_t& written) {
  written = 0;
  const ssize_t n = ::write(fd, buffer, count);
  if (n < 0) return last_errno();
  written = static_cast<std::size_t>(n);
  return {};
}

IoError set_length(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_errno();
  }
  return {};
}

IoError flush_to_storage(int fd) {
  // fdatasync belongs to POSIX's Synchronized I/O option, which not every
  // system has (macOS declares none); fsync writes out the data too.
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  while (::fdatasync(fd) != 0) {
#else
  while (::fsync(fd) != 0) {
#endif
    if (errno != EINTR) return last_errno();
  }
  return {};
}

IoError close_file(UniqueFd& fd) {
  if (!fd.valid()) return {};
  return ::close(fd.release()) == 0 ? IoError{} : last_errno();
}

std::uint64_t current_length(int fd, std::uint64_t fallback) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return fallback;
  return static_cast<std::uint64_t>(st.st_size);
}

const char* temporary_directory() { return "/tmp"; }

void advise_will_need(int fd, ByteRange range) {
#ifdef POSIX_FADV_WILLNEED
  ::posix_fadvise(fd, static_cast<off_t>(range.begin), static_cast<off_t>(range.length()),
                  POSIX_FADV_WILLNEED);
#else
  static_cast<void>(fd);
  static_cast<void>(range);
#endif
}

std::uint64_t file_size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace unix_layer {

IoError describe_open_file(UniqueFd fd, const char* path, OpenedFile& file) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_errno();
  file.path = path;
  file.file_system = file_system_of(fd.get());
  fill_from_stat(st, file);
  file.fd = std::move(fd);
  file.length = static_cast<std::uint64_t>(st.st_size);
  return {};
}

IoError open_unlinked_temporary_file(OpenedFile& file) {
  std::string name = std::string(temporary_directory()) + "/.kelvaro-XXXXXX";
  UniqueFd fd(::mkstemp(name.data()));
  if (!fd.valid()) return last_errno();
  ::unlink(name.c_str());
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return last_errno();
  return describe_open_file(std::move(fd), temporary_directory(), file);
}

}  // namespace unix_layer
}  // namespace kelvaro
