// Allocation on a POSIX system: POSIX has no extent list and no way to
// reserve, punch or zero a range without changing the length
// (posix_fallocate grows the file), so each says so and the copy does
// without.
#include "platform/space.h"

namespace kelvaro {

MapStatus list_allocated(int, ByteRange, std::size_t, Extents, std::vector<ByteRange>&, IoError&) {
  return MapStatus::not_supported;
}

std::uint64_t allocation_unit(int) { return 0; }

bool overwrites_in_new_blocks(int) { return false; }

IoError allocate_keeping_length(int, ByteRange) { return IoError::unsupported(); }

IoError punch_hole(int, ByteRange) { return IoError::unsupported(); }

IoError zero_keeping_space(int, ByteRange) { return IoError::unsupported(); }

IoError zero_device_range(int, ByteRange) { return IoError::unsupported(); }

}  // namespace kelvaro
