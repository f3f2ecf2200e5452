// POSIX has no in-kernel copy and no way to share blocks: each says so, and
// the engine copies through its own buffers.
#include "platform/transfer.h"

namespace kelvaro {

IoError copy_in_kernel_once(int, std::uint64_t, int, std::uint64_t, std::uint64_t,
                            std::uint64_t& moved) {
  moved = 0;
  return IoError::from_errno(ENOSYS);
}

IoError send_in_kernel_once(int, std::uint64_t, int, std::uint64_t, std::uint64_t,
                            std::uint64_t& moved) {
  moved = 0;
  return IoError::from_errno(ENOSYS);
}

IoError share_blocks(int, std::uint64_t, int, std::uint64_t, std::uint64_t) {
  return IoError::from_errno(ENOSYS);
}

}  // namespace kelvaro
