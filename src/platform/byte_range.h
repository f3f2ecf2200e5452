// A half-open range of byte offsets in a file.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kelvaro {

// The bytes [begin, end) of a file; empty when begin >= end.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  bool empty() const { return begin >= end; }
  std::uint64_t length() const { return empty() ? 0 : end - begin; }
};

// The bytes that lie in both ranges; empty when none do.
inline ByteRange intersection(ByteRange a, ByteRange b) {
  return {std::max(a.begin, b.begin), std::min(a.end, b.end)};
}

}  // namespace kelvaro
