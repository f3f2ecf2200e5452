// The planner: in which order the pieces go, which paths copy the block,
// and how large a piece each may move. Internal to the engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/byte_range.h"
#include "copy.h"
#include "placement.h"

namespace kelvaro::copy {

struct CopyPlan {
  // How the two ranges lie to each other cannot be told: the block goes
  // through a temporary file, and the rest of the plan is not used.
  bool staged = false;
  // The two ranges may lie in one file and overlap, so the order of the
  // pieces matters: back to front when the block moves up.
  bool may_overlap = false;
  bool backward = false;
  // The largest piece an in-kernel copy may move. Where the ranges may
  // overlap, a piece stays within their distance: the in-kernel copy at
  // both offsets refuses overlapping ranges of one file, and the streamed
  // one does not check. 0: pieces that small are not worth it, and no
  // in-kernel method applies.
  std::uint64_t kernel_piece_limit = 0;
  // The part of the destination whose extents are shared with the source
  // before anything is copied; empty when none.
  ByteRange clone_range;
  // The methods that copy the rest, in order, each once: those that apply,
  // cheapest first, and last the one that copies any pair of files.
  std::array<CopyMethod, max_copy_methods> methods{};
  std::size_t method_count = 0;
  // How many workers the parallel method runs at most.
  unsigned workers = 1;
};

// What the engine finds out about a block before it plans, once: the
// planner and the methods take it from here rather than asking again.
struct CopyFacts {
  // How the block's two ranges relate (relation_of below, or what the
  // engine knows of a temporary file of its own).
  Relation relation;
  // The first run of data in the block's source range, as SEEK_DATA finds
  // it: a seek that costs up to milliseconds on a large tmpfs file.
  ByteRange first_data;
};

CopyPlan plan_copy(const CopyRequest& request, const CopyControls& controls,
                   const CopyFacts& facts);

// How the block's two ranges relate. Two regular files on local file
// systems, whose identities (st_dev, st_ino) tell files apart, are apart
// unless they are one file; one file, or two on a file system that may
// show one file under two identities, relate by their offsets. Where a
// device is involved, the footprints of both sides decide.
Relation relation_of(const CopyRequest& request);

}  // namespace kelvaro::copy
