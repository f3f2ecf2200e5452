// What of a file the system holds in memory.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/byte_range.h"

namespace kelvaro {

// How many bytes of `range` are in the page cache; none where the system
// cannot tell.
std::optional<std::uint64_t> cached_bytes(int fd, ByteRange range);

// How many bytes of `range` are in the page cache but not yet on the
// storage below it (dirty, or being written back): what a flush has left to
// write. None where the system cannot tell.
std::optional<std::uint64_t> unwritten_bytes(int fd, ByteRange range);

}  // namespace kelvaro
