// The copy methods: one registry of each method's name and function,
// which the planner, the engine and the tests take every list of methods
// from. A method copies the pieces of a part of the block that `cursor`
// has left, in its order, and returns Result::fall_back where it cannot go
// on, with the cursor at the first piece not done. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"

namespace kelvaro::copy {

// Shares the extents of the destination range `range` with the source,
// front to back; `shared_end` receives where sharing stopped. Cloning runs
// on its own, before the other methods copy what it did not share.
Result share_extents(CopyContext& context, ByteRange range, std::uint64_t& shared_end);

Result copy_with_copy_file_range(CopyContext& context, PieceCursor& cursor);
Result copy_with_sendfile(CopyContext& context, PieceCursor& cursor);
Result copy_with_buffer(CopyContext& context, PieceCursor& cursor);
Result copy_in_parallel(CopyContext& context, PieceCursor& cursor);

struct MethodEntry {
  CopyMethod method;
  const char* name;
  // The method runs on its own, before the others, rather than on pieces
  // (cloning: share_extents).
  bool on_its_own;
  // Copies what the cursor has left; none for a method on its own.
  Result (*copy)(CopyContext& context, PieceCursor& cursor);
};

inline constexpr MethodEntry copy_methods[] = {
    {CopyMethod::clone, "clone", true, nullptr},
    {CopyMethod::copy_file_range, "copy_file_range", false, copy_with_copy_file_range},
    {CopyMethod::sendfile, "sendfile", false, copy_with_sendfile},
    {CopyMethod::buffered, "buffered", false, copy_with_buffer},
    {CopyMethod::parallel, "parallel", false, copy_in_parallel},
};

// The registry's entry for `method`: the entries lie in the enum's order.
constexpr const MethodEntry& entry_of(CopyMethod method) {
  return copy_methods[static_cast<std::size_t>(method)];
}

constexpr bool registry_follows_the_enum() {
  for (std::size_t i = 0; i < std::size(copy_methods); ++i) {
    if (static_cast<std::size_t>(copy_methods[i].method) != i) return false;
  }
  return true;
}
static_assert(registry_follows_the_enum(), "copy_methods lists each method in the enum's order");
static_assert(std::size(copy_methods) == copy_method_count, "every method has an entry");

}  // namespace kelvaro::copy
