/*
 * Opens and measures files, and turns raw system calls that may stop short or be interrupted into
 * transfers that finish or report an IoError. Opening fills an OpenedFile, whose descriptor then
 * serves the positional loops; these take explicit offsets, so the seek made while measuring does
 * not disturb them. Growing a file reuses the positional write loop, whereas write_all depends on
 * the descriptor's own position. Failures are captured from errno straight after the failing call,
 * before later calls can overwrite it.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvaro {

// A write that moved nothing carries code 0, which strerror would describe as success, so it has
// its own text.
const char* IoError::describe() const {
  return wrote_nothing_ ? "no bytes were written" : std::strerror(code_);
}

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISBLK(mode)) return FileKind::block_device;
  if (S_ISCHR(mode)) return FileKind::character_device;
  return FileKind::other;
}

}  // namespace

IoError open_file(const char* path, OpenMode mode, OpenedFile& file) {
  // Set before anything can fail, so the caller can name the file in a report; the other fields
  // change only once no error return remains.
  file.path = path;
  const int access = mode == OpenMode::read_only ? O_RDONLY : O_RDWR;
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open.
  UniqueFd fd(::open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return IoError::last();

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR);
  // fstat gives a size of 0 for block devices, so the end is found by seeking, which also fails on
  // pipes. The position stays at the end.
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return IoError::last();
  // Regular files ignore O_NONBLOCK, but a seekable device might not.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return IoError::last();
  }
  struct statfs fs {};
  // Failure here is not an error: the two file system fields just keep their previous values.
  if (::fstatfs(fd.get(), &fs) == 0) {
    file.file_system = static_cast<long>(fs.f_type);
    file.file_system_block = fs.f_bsize > 0 ? static_cast<std::uint64_t>(fs.f_bsize) : 0;
  }

  file.fd = std::move(fd);
  file.length = static_cast<std::uint64_t>(end);
  file.kind = kind_of(st.st_mode);
  file.device = st.st_dev;
  file.inode = st.st_ino;
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) file.special_device = st.st_rdev;
  return {};
}

IoError pread_full(int fd, void* buffer, std::size_t count, std::uint64_t offset,
                   std::size_t& got) {
  auto* out = static_cast<char*>(buffer);
  got = 0;
  while (got < count) {
    // After a short read the rest is requested further on: with count 10 and 4 bytes received, the
    // next call asks for 6 at offset + 4.
    const ssize_t n = ::pread(fd, out + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    // The end of the file is not an error, so callers must compare `got` with `count`.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

IoError pwrite_full(int fd, const void* buffer, std::size_t count, std::uint64_t offset,
                    std::size_t& written) {
  const auto* in = static_cast<const char*>(buffer);
  written = 0;
  while (written < count) {
    const ssize_t n =
        ::pwrite(fd, in + written, count - written, static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) return IoError::wrote_nothing();
    written += static_cast<std::size_t>(n);
  }
  return {};
}

IoError write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) return IoError::wrote_nothing();
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

IoError extend_to(int fd, std::uint64_t length) {
  // Length 0 must return early, since length - 1 would wrap around. Growing 1000 bytes to 4096
  // writes one byte at 4095, and the gap reads as zeros.
  if (length == 0 || current_length(fd, 0) >= length) return {};
  const char zero = 0;
  std::size_t written = 0;
  return pwrite_full(fd, &zero, 1, length - 1, written);
}

IoError set_length(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return IoError::last();
  }
  return {};
}

IoError close_file(UniqueFd& fd) {
  if (!fd.valid()) return {};
  // Released before closing, so the UniqueFd no longer owns a number that may be reused.
  return ::close(fd.release()) == 0 ? IoError{} : IoError::last();
}

std::uint64_t current_length(int fd, std::uint64_t fallback) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return fallback;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Fills in what open_file measures, for a file already open as `fd`.
IoError describe_open_file(UniqueFd fd, const char* path, OpenedFile& file) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  struct statfs fs {};
  if (::fstatfs(fd.get(), &fs) == 0) {
    file.file_system = static_cast<long>(fs.f_type);
    file.file_system_block = fs.f_bsize > 0 ? static_cast<std::uint64_t>(fs.f_bsize) : 0;
  }
  file.path = path;
  file.fd = std::move(fd);
  file.length = static_cast<std::uint64_t>(st.st_size);
  file.kind = kind_of(st.st_mode);
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return {};
}

}  // namespace

IoError open_temporary_file(OpenedFile& file) {
  // With O_TMPFILE, O_EXCL means the file cannot later be linked to a name.
  UniqueFd fd(::open(temporary_directory, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // File systems without unnamed files: a named one, unlinked at once.
    std::string name = std::string(temporary_directory) + "/.kelvaro-XXXXXX";
    // mkostemp replaces the X characters in place, so `name` then holds the path to unlink.
    fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) return IoError::last();
    ::unlink(name.c_str());
  }
  return describe_open_file(std::move(fd), temporary_directory, file);
}

UniqueFd reopen_for_reading(int fd) {
  // Large enough: 14 characters of prefix, at most 11 for a 32-bit int and the terminator make 26.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // Opening anew, unlike dup, gives a separate file position and access mode, and works through
  // /proc even after the name is unlinked.
  return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

}  // namespace kelvaro
