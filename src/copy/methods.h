// The registry of copy methods: for each, its name, what it costs, where it
// applies and its function. The planner ranks the methods that apply to a
// block by what they cost; the engine and the tests take every list of
// methods from here. A new method is one entry here and its file (and the
// build's list of sources). A method copies the pieces of a part of the
// block that `cursor` has left, in its order, and returns Result::fall_back
// where it cannot go on, with the cursor at the first piece not done.
// Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "context.h"

namespace kelvaro::copy {

// What the planner knows of a block when it asks a method whether it
// applies.
struct BlockFacts {
  const CopyRequest& request;
  // The order of the pieces, whether the ranges may overlap, and the
  // largest in-kernel piece, as the planner has them so far.
  const CopyPlan& plan;
  // Whether the system may move the bytes itself (CopyControls::in_kernel).
  bool in_kernel;
};

// What a method costs, by which the planner ranks those that apply: first
// those through which no byte passes through this machine, then those that
// spread the block over the CPUs, then the registry's order (less to set
// up first). See doc/performance.md, "How a method is chosen".
struct MethodCost {
  // Each byte passes through this machine's memory, read and written once.
  // Not so where the file system moves the bytes itself: blocks it shares.
  bool moves_bytes = true;
  // Where the destination's file system copies on its server (NFS, SMB),
  // the server moves the bytes, and none passes through this machine.
  bool server_copies = false;
  // The block is spread over the CPUs the process may use.
  bool spreads = false;
  // The data a block must hold for the method to pay for what it sets up
  // (workers, a mapping); none: it sets up nothing.
  std::uint64_t (*pays_from)(const BlockFacts& facts) = nullptr;
};

struct MethodEntry {
  const char* name;
  MethodCost cost;
  // Copies any pair of files and any overlap, and never hands over: the
  // last method of every plan. One method is.
  bool takes_any = false;
  // Runs on its own, before the others, on the range the planner gives it
  // (the clone range), rather than on pieces: sharing, share_extents.
  bool on_its_own = false;
  // Whether the method can copy the block on this system; none: any block.
  bool (*applies)(const BlockFacts& facts) = nullptr;
  // Copies what the cursor has left; none for a method on its own.
  Result (*copy)(CopyContext& context, PieceCursor& cursor) = nullptr;
};

// Each method's functions, in its own file.

// clone.cpp: shares the extents of the destination range `range` with the
// source, front to back; `shared_end` receives where sharing stopped.
bool sharing_applies(const BlockFacts& facts);
Result share_extents(CopyContext& context, ByteRange range, std::uint64_t& shared_end);

// kernel_copy.cpp: the kernel copies from one file to the other at both
// offsets; and, where it refuses a pair of file systems, streams the
// source into the destination at its file position.
bool in_kernel_applies(const BlockFacts& facts);
Result copy_in_kernel(CopyContext& context, PieceCursor& cursor);
bool in_kernel_streamed_applies(const BlockFacts& facts);
Result copy_in_kernel_streamed(CopyContext& context, PieceCursor& cursor);

// parallel.cpp: workers copying pieces at once, through a mapping of the
// destination or through pwrite.
bool parallel_applies(const BlockFacts& facts);
std::uint64_t parallel_pays_from(const BlockFacts& facts);
Result copy_in_parallel(CopyContext& context, PieceCursor& cursor);

// buffered.cpp: pread and pwrite through one buffer.
Result copy_with_buffer(CopyContext& context, PieceCursor& cursor);

// The least data from which the parallel method pays for its start, with
// three workers or more; below it an in-kernel copy is quicker
// (doc/performance.md, "Small blocks"). The tests size their blocks by these.
inline constexpr std::uint64_t parallel_threshold = std::uint64_t{12} << 20;
// With this many workers or fewer (one or two CPUs), the parallel method
// gains little over one stream, and pays for its start only from a larger
// block.
inline constexpr unsigned parallel_few_workers = 2;
inline constexpr std::uint64_t parallel_threshold_with_few_workers = std::uint64_t{64} << 20;

inline constexpr MethodEntry copy_methods[] = {
    {.name = "clone",
     .cost = {.moves_bytes = false},
     .on_its_own = true,
     .applies = sharing_applies},
    {.name = "in_kernel",
     .cost = {.server_copies = true},
     .applies = in_kernel_applies,
     .copy = copy_in_kernel},
    {.name = "in_kernel_streamed",
     .cost = {},
     .applies = in_kernel_streamed_applies,
     .copy = copy_in_kernel_streamed},
    {.name = "parallel",
     .cost = {.spreads = true, .pays_from = parallel_pays_from},
     .applies = parallel_applies,
     .copy = copy_in_parallel},
    {.name = "buffered", .cost = {}, .takes_any = true, .copy = copy_with_buffer},
};

static_assert(std::size(copy_methods) <= max_copy_methods, "a MethodSet holds every method");

constexpr bool one_takes_any() {
  std::size_t count = 0;
  for (const MethodEntry& entry : copy_methods) count += entry.takes_any ? 1 : 0;
  return count == 1;
}
static_assert(one_takes_any(), "one method copies any pair of files, last in every plan");

// The method named `name`; a name no entry has does not compile.
consteval CopyMethod method_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(copy_methods); ++i) {
    if (copy_methods[i].name == name) return CopyMethod{static_cast<unsigned>(i)};
  }
  throw "no copy method has this name";
}

// The registry's entry for `method`, and the method of an entry.
constexpr const MethodEntry& entry_of(CopyMethod method) {
  return copy_methods[static_cast<std::size_t>(method)];
}
constexpr CopyMethod method_of(const MethodEntry& entry) {
  return CopyMethod{static_cast<unsigned>(&entry - copy_methods)};
}

}  // namespace kelvaro::copy
