#include "placement.h"

#include <utility>
#include <vector>

namespace kelvaro::copy {
namespace {

// Where in the holder the side's range `block` may lie.
ByteRange region(const Containment& containment, ByteRange block) {
  if (!containment.linear) return containment.bounds;
  return {saturating_add(containment.offset, block.begin),
          saturating_add(containment.offset, block.end)};
}

bool is_storage(const Holder& holder) {
  return holder.kind == Holder::Kind::device || holder.kind == Holder::Kind::medium;
}

// Whether two sides reach `from` and `to`, one holder, each confined to a
// file of a file system on it, and so to different files (one file would
// have been a common holder higher up).
bool in_different_files(const Containment& from, const Containment& to) {
  return is_storage(from.holder) && !from.raw && !to.raw && from.distinct_files &&
         to.distinct_files;
}

// Whether holder `index` of `footprint` is `ancestor` or is reached
// through it.
bool reached_through(const Footprint& footprint, std::size_t index, std::size_t ancestor) {
  for (std::size_t steps = 0; index < footprint.holders.size() && steps <= footprint.holders.size();
       index = footprint.holders[index].parent, ++steps) {
    if (index == ancestor) return true;
  }
  return false;
}

}  // namespace

Relation relate(const Footprint& source, ByteRange source_block, const Footprint& destination,
                ByteRange destination_block) {
  // In order in one holder, the two ranges relate there as they do in
  // everything below it, which holds the holder's bytes in its order.
  for (const Containment& from : source.holders) {
    for (const Containment& to : destination.holders) {
      if (from.holder == to.holder && from.linear && to.linear) {
        return {Relation::Kind::same_space, saturating_add(from.offset, source_block.begin),
                saturating_add(to.offset, destination_block.begin), false};
      }
    }
  }
  // Where the two are confined to different files of one file system,
  // nothing below that holds bytes of both: a pair of holders each reached
  // through such a pair is no common storage.
  std::vector<std::pair<std::size_t, std::size_t>> different_files;
  for (std::size_t i = 0; i < source.holders.size(); ++i) {
    for (std::size_t j = 0; j < destination.holders.size(); ++j) {
      if (source.holders[i].holder == destination.holders[j].holder &&
          in_different_files(source.holders[i], destination.holders[j])) {
        different_files.emplace_back(i, j);
      }
    }
  }
  const auto below_different_files = [&](std::size_t i, std::size_t j) {
    for (const auto& [from, to] : different_files) {
      if (reached_through(source, i, from) && reached_through(destination, j, to)) return true;
    }
    return false;
  };
  bool shares = false;
  for (std::size_t i = 0; i < source.holders.size(); ++i) {
    for (std::size_t j = 0; j < destination.holders.size(); ++j) {
      const Containment& from = source.holders[i];
      const Containment& to = destination.holders[j];
      if (!(from.holder == to.holder) || below_different_files(i, j)) continue;
      if (!intersection(region(from, source_block), region(to, destination_block)).empty()) {
        shares = true;
      }
    }
  }
  if (shares || !source.complete || !destination.complete) return {Relation::Kind::unknown, 0, 0, shares};
  return {Relation::Kind::apart, 0, 0, false};
}

}  // namespace kelvaro::copy
