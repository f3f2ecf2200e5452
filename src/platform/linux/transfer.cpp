// Copies Linux makes itself: copy_file_range (which may share extents, or
// have a server copy), sendfile where it refuses a pair of file systems,
// and FICLONERANGE.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "platform/transfer.h"

namespace kelvaro {

IoError copy_in_kernel_once(int in, std::uint64_t from, int out, std::uint64_t to,
                            std::uint64_t count, std::uint64_t& moved) {
  moved = 0;
  auto in_offset = static_cast<off_t>(from);
  auto out_offset = static_cast<off_t>(to);
  const ssize_t n = ::copy_file_range(in, &in_offset, out, &out_offset,
                                      static_cast<std::size_t>(count), 0);
  if (n < 0) return IoError::last();
  moved = static_cast<std::uint64_t>(n);
  return {};
}

IoError send_in_kernel_once(int in, std::uint64_t from, int out, std::uint64_t to,
                            std::uint64_t count, std::uint64_t& moved) {
  moved = 0;
  // sendfile writes at the destination's file position.
  if (::lseek(out, static_cast<off_t>(to), SEEK_SET) < 0) return IoError::from_errno(EINVAL);
  auto in_offset = static_cast<off_t>(from);
  const ssize_t n = ::sendfile(out, in, &in_offset, static_cast<std::size_t>(count));
  if (n < 0) return IoError::last();
  moved = static_cast<std::uint64_t>(n);
  return {};
}

IoError share_blocks(int in, std::uint64_t from, int out, std::uint64_t to, std::uint64_t size) {
  file_clone_range clone{};
  clone.src_fd = in;
  clone.src_offset = from;
  clone.src_length = size;
  clone.dest_offset = to;
  return ::ioctl(out, FICLONERANGE, &clone) == 0 ? IoError{} : IoError::last();
}

}  // namespace kelvaro
