// POSIX has no in-kernel copy and no way to share blocks: each says so
// (unsupported), and the engine copies through its own buffers.
#include "platform/transfer.h"

namespace kelvaro {

IoError copy_in_kernel_once(int, std::uint64_t, int, std::uint64_t, std::uint64_t,
                            std::uint64_t& moved) {
  moved = 0;
  return IoError::unsupported();
}

IoError send_in_kernel_once(int, std::uint64_t, int, std::uint64_t, std::uint64_t,
                            std::uint64_t& moved) {
  moved = 0;
  return IoError::unsupported();
}

IoError share_blocks(int, std::uint64_t, int, std::uint64_t, std::uint64_t) {
  return IoError::unsupported();
}

}  // namespace kelvaro
