#include "plan.h"

#include <algorithm>
#include <compare>

#include "io/data_runs.h"
#include "methods.h"
#include "placement.h"
#include "platform/placement.h"
#include "platform/system.h"

namespace kelvaro::copy {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// The largest piece handed to one in-kernel copy call, so that a signal or
// a fallback never waits long.
constexpr std::uint64_t kernel_piece_size = 16 * MiB;

// Below this, a kernel piece (two ranges of one file closer than this)
// would be slower than the buffered method.
constexpr std::uint64_t min_kernel_piece_size = MiB;

// More workers than this add little, and each adds its resident set
// (doc/performance.md, "Workers").
constexpr unsigned max_workers = 8;

// The distance between two offsets.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The destination range whose extents can be shared with the source: the
// block's whole file-system blocks, or all of it up to the source's end
// when that is also at or past the destination's end. Empty when the
// offsets lie differently in their blocks, or the files cannot share.
ByteRange clone_range(const CopyRequest& request, bool may_overlap) {
  const OpenedFile& source = *request.source;
  const OpenedFile& destination = *request.destination;
  const std::uint64_t block = destination.file_system.block_size;
  if (may_overlap || !source.regular() || !destination.regular() || block == 0 ||
      source.file_system.type != destination.file_system.type ||
      request.source_offset % block != request.destination_offset % block) {
    return {};
  }
  const ByteRange landing = request.landing();
  const std::uint64_t begin = (landing.begin + block - 1) / block * block;
  std::uint64_t end = landing.end / block * block;
  if (request.source_offset + request.length == source.length &&
      landing.end >= request.destination_length) {
    end = landing.end;
  }
  return begin < end ? ByteRange{begin, end} : ByteRange{};
}

// Adds `method` to the plan's methods, once.
void add(CopyPlan& plan, CopyMethod method) {
  for (std::size_t i = 0; i < plan.method_count; ++i) {
    if (plan.methods[i] == method) return;
  }
  plan.methods[plan.method_count++] = method;
}

// The method that copies any pair of files, last in every plan.
CopyMethod last_resort() {
  for (const MethodEntry& entry : copy_methods) {
    if (entry.takes_any) return method_of(entry);
  }
  return method_named("buffered");
}

bool applies(const MethodEntry& entry, const BlockFacts& facts) {
  return entry.applies == nullptr || entry.applies(facts);
}

// Whether the block's source holds at least `bytes` of data: what counts
// for a method that pays from some size on, as a sparse block with little
// data in it is quicker without what such a method sets up.
bool holds_at_least(const CopyRequest& request, ByteRange first_data, std::uint64_t bytes) {
  if (bytes == 0) return true;
  if (request.length < bytes) return false;
  return first_data.length() >= bytes ||
         holds_data(*request.source, {first_data.begin, request.source_offset + request.length},
                    bytes);
}

// A method's rank for the block, lower first (methods.h, MethodCost).
struct Rank {
  unsigned passes;   // 0: no byte passes through this machine
  unsigned stays;    // 0: it spreads the block over the CPUs
  std::size_t place;  // its place in the registry
  friend auto operator<=>(const Rank&, const Rank&) = default;
};

Rank rank_of(const MethodEntry& entry, const CopyRequest& request) {
  const bool on_server = entry.cost.server_copies && request.destination->file_system.copies_on_server;
  return {entry.cost.moves_bytes && !on_server ? 1u : 0u, entry.cost.spreads ? 0u : 1u,
          static_cast<std::size_t>(&entry - copy_methods)};
}

}  // namespace

Relation relation_of(const CopyRequest& request) {
  const OpenedFile& source = *request.source;
  const OpenedFile& destination = *request.destination;
  const ByteRange from{request.source_offset, request.source_offset + request.length};
  const ByteRange to = request.landing();
  // One file under two names relates by the offsets alone; so do two
  // identities on a file system that may show one file under both.
  const Relation by_offsets{Relation::Kind::same_space, from.begin, to.begin, false};
  const Relation apart{Relation::Kind::apart, 0, 0, false};
  if (source.regular() && destination.regular()) {
    if (source.identity == destination.identity) return by_offsets;
    const bool identities_tell =
        source.file_system.unique_identities && destination.file_system.unique_identities;
    // Two files of one file system never share a block.
    if (source.identity.device == destination.identity.device) {
      return identities_tell ? apart : by_offsets;
    }
    // One may lie inside the other, as a file of a file system mounted
    // from an image lies inside the image. Where the system does not show
    // what a file system lies on, its files are taken to lie outside the
    // other's, as their identities say.
    const Relation relation = relate(footprint_of(source), from, footprint_of(destination), to);
    if (relation.kind != Relation::Kind::unknown || relation.shares_storage) return relation;
    return identities_tell ? apart : by_offsets;
  }
  return relate(footprint_of(source), from, footprint_of(destination), to);
}

CopyPlan plan_copy(const CopyRequest& request, const CopyControls& controls,
                   const CopyFacts& facts) {
  CopyPlan plan;
  const Relation& relation = facts.relation;
  // Where it cannot be told how the two ranges lie to each other, the
  // block is read whole before any of it is written, through a file of
  // its own; the plan then covers the two copies in and out of it.
  plan.staged = relation.kind == Relation::Kind::unknown;
  const std::uint64_t from = relation.source_position;
  const std::uint64_t to = relation.destination_position;
  const std::uint64_t apart = distance(from, to);
  plan.may_overlap = relation.kind == Relation::Kind::same_space && apart < request.length;
  plan.backward = plan.may_overlap && to > from;
  // Where the ranges may overlap, a piece must stay within their distance.
  plan.kernel_piece_limit = !plan.may_overlap              ? kernel_piece_size
                            : apart < min_kernel_piece_size ? 0
                                                            : std::min(kernel_piece_size, apart);
  plan.workers = std::min(max_workers, usable_cpus());
  const BlockFacts block{request, plan, controls.in_kernel};
  const MethodEntry& sharing = entry_of(method_named("clone"));

  // A forced method runs where it can at all, whatever it costs.
  if (const std::optional<CopyMethod> forced = controls.forced_method) {
    const MethodEntry& entry = entry_of(*forced);
    if (applies(entry, block)) {
      if (entry.on_its_own) {
        plan.clone_range = clone_range(request, plan.may_overlap);
      } else {
        add(plan, *forced);
      }
    }
    add(plan, last_resort());
    return plan;
  }
  if (applies(sharing, block)) plan.clone_range = clone_range(request, plan.may_overlap);
  // The methods that apply and pay for this block, cheapest first.
  std::array<const MethodEntry*, max_copy_methods> ranked{};
  std::size_t count = 0;
  for (const MethodEntry& entry : copy_methods) {
    if (entry.on_its_own || entry.takes_any || !applies(entry, block) ||
        !holds_at_least(request, facts.first_data,
                        entry.cost.pays_from != nullptr ? entry.cost.pays_from(block) : 0)) {
      continue;
    }
    ranked[count++] = &entry;
  }
  std::sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count),
            [&](const MethodEntry* a, const MethodEntry* b) {
              return rank_of(*a, request) < rank_of(*b, request);
            });
  for (std::size_t i = 0; i < count; ++i) add(plan, method_of(*ranked[i]));
  add(plan, last_resort());
  return plan;
}

}  // namespace kelvaro::copy
