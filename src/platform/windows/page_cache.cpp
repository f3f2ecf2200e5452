// Windows does not say how much of a file its cache holds.
#include "platform/page_cache.h"

namespace kelvaro {

std::optional<std::uint64_t> cached_bytes(int, ByteRange) { return std::nullopt; }

std::optional<std::uint64_t> unwritten_bytes(int, ByteRange) { return std::nullopt; }

}  // namespace kelvaro
