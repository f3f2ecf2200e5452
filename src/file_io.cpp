#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvaro {

OpenResult open_and_measure(const char* path, OpenMode mode) {
  OpenResult result;
  const int access = mode == OpenMode::read_only ? O_RDONLY : O_RDWR;
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open.
  UniqueFd fd(::open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    result.error = errno;
    return result;
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.error = errno;
    return result;
  }
  if (S_ISDIR(st.st_mode)) {
    result.error = EISDIR;
    return result;
  }

  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) {
    result.error = errno;
    return result;
  }

  // Regular files ignore O_NONBLOCK, but a seekable device might not.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    result.error = errno;
    return result;
  }

  result.file.fd = std::move(fd);
  result.file.length = static_cast<std::uint64_t>(end);
  result.file.device = st.st_dev;
  result.file.inode = st.st_ino;
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) result.file.special_device = st.st_rdev;
  result.file.regular = S_ISREG(st.st_mode);
  return result;
}

ssize_t pread_full(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, count - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int pwrite_full(int fd, const void* buffer, std::size_t count,
                std::uint64_t offset, std::size_t* written) {
  const auto* in = static_cast<const char*>(buffer);
  std::size_t done = 0;
  int error = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd, in + done, count - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) {
      error = error_wrote_nothing;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return error;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, in, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kelvaro
