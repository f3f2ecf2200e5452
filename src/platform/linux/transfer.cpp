// Copies Linux makes itself: copy_file_range (which may share extents, or
// have a server copy), sendfile where it refuses a pair of file systems,
// and FICLONERANGE. Each sorts the errors with which it says only that it
// cannot copy or share these files (unsupported) from the copy failing.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "platform/system_error.h"
#include "platform/transfer.h"

namespace kelvaro {
namespace {

// The errors with which an in-kernel copy refuses a pair of files, or
// these ranges of them, before copying anything: the call or this use of
// it is missing (ENOSYS, EOPNOTSUPP), the files lie on different file
// systems (EXDEV), one is of a kind or opened in a way it does not take,
// or too large for it.
bool refuses_copy(int error) {
  // ENOTSUP is EOPNOTSUPP on some systems and not on others.
  if (error == ENOTSUP) return true;
  switch (error) {
    case ENOSYS:
    case EXDEV:
    case EINVAL:
    case EOPNOTSUPP:
    case EPERM:
    case EACCES:
    case EBADF:
    case ETXTBSY:
    case ENOENT:
    case EFBIG:
      return true;
    default:
      return false;
  }
}

IoError copy_error(int error) {
  return refuses_copy(error) ? IoError::unsupported() : error_of_errno(error);
}

// Sharing refuses with these too, and where the file system has no such
// call, or a file is no regular file.
IoError sharing_error(int error) {
  return error == ENOTTY || error == EISDIR ? IoError::unsupported() : copy_error(error);
}

}  // namespace

bool system_copies_in_kernel() { return true; }
bool system_streams_in_kernel() { return true; }
bool system_shares_blocks() { return true; }

IoError copy_in_kernel_once(int in, std::uint64_t from, int out, std::uint64_t to,
                            std::uint64_t count, std::uint64_t& moved) {
  moved = 0;
  auto in_offset = static_cast<off_t>(from);
  auto out_offset = static_cast<off_t>(to);
  const ssize_t n = ::copy_file_range(in, &in_offset, out, &out_offset,
                                      static_cast<std::size_t>(count), 0);
  if (n < 0) return copy_error(errno);
  moved = static_cast<std::uint64_t>(n);
  return {};
}

IoError send_in_kernel_once(int in, std::uint64_t from, int out, std::uint64_t to,
                            std::uint64_t count, std::uint64_t& moved) {
  moved = 0;
  // sendfile writes at the destination's file position, which a file that
  // cannot seek does not have.
  if (::lseek(out, static_cast<off_t>(to), SEEK_SET) < 0) return IoError::unsupported();
  auto in_offset = static_cast<off_t>(from);
  const ssize_t n = ::sendfile(out, in, &in_offset, static_cast<std::size_t>(count));
  if (n < 0) return copy_error(errno);
  moved = static_cast<std::uint64_t>(n);
  return {};
}

IoError share_blocks(int in, std::uint64_t from, int out, std::uint64_t to, std::uint64_t size) {
  file_clone_range clone{};
  clone.src_fd = in;
  clone.src_offset = from;
  clone.src_length = size;
  clone.dest_offset = to;
  return ::ioctl(out, FICLONERANGE, &clone) == 0 ? IoError{} : sharing_error(errno);
}

}  // namespace kelvaro
