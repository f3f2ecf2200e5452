// For systems with no in-kernel copy between two files at explicit offsets
// (POSIX has none; Windows's CopyFileEx copies whole files only): each call
// says so, and the engine plans no method that needs one.
#include "platform/transfer.h"

namespace kelvaro {

bool system_copies_in_kernel() { return false; }
bool system_streams_in_kernel() { return false; }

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

}  // namespace kelvaro
