// POSIX has no way to share blocks between files: it says so (unsupported),
// and the engine copies. Its lack of an in-kernel copy is in
// none/in_kernel_copy.cpp.
#include "platform/transfer.h"

namespace kelvaro {

bool system_shares_blocks() { return false; }

IoError share_blocks(int, std::uint64_t, int, std::uint64_t, std::uint64_t) {
  return IoError::unsupported();
}

}  // namespace kelvaro
