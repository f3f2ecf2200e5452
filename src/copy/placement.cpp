#include "placement.h"

#include <limits>

namespace kelvaro::copy {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// Where in the holder the side's range `block` may lie.
ByteRange region(const Containment& containment, ByteRange block) {
  if (!containment.linear) return containment.bounds;
  return {saturating_add(containment.offset, block.begin),
          saturating_add(containment.offset, block.end)};
}

}  // namespace

Relation relate(const Footprint& source, ByteRange source_block, const Footprint& destination,
                ByteRange destination_block) {
  bool may_share = false;
  for (const Containment& from : source.holders) {
    for (const Containment& to : destination.holders) {
      if (!(from.holder == to.holder)) continue;
      // In order in one holder, the two ranges relate there as they do in
      // everything below it, which holds the holder's bytes in its order.
      if (from.linear && to.linear) {
        return {Relation::Kind::same_space, saturating_add(from.offset, source_block.begin),
                saturating_add(to.offset, destination_block.begin)};
      }
      // Two files of one file system never share a block, unless they are
      // one file, which would have shown as a common holder above.
      if (from.holder.kind == Holder::Kind::device && !from.raw && !to.raw &&
          from.distinct_files && to.distinct_files) {
        continue;
      }
      if (!intersection(region(from, source_block), region(to, destination_block)).empty()) {
        may_share = true;
      }
    }
  }
  if (may_share || !source.complete || !destination.complete) return {};
  return {Relation::Kind::apart, 0, 0};
}

}  // namespace kelvaro::copy
