// The planner: in which order the pieces go, which paths copy the block,
// and how large a piece each may move. Internal to the engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "byte_range.h"
#include "copy.h"
#include "placement.h"

namespace kelvaro::copy {

struct CopyPlan {
  // The two ranges may lie in one file and overlap, so the order of the
  // pieces matters: back to front when the block moves up.
  bool may_overlap = false;
  bool backward = false;
  // The largest piece an in-kernel copy may move. Where the ranges may
  // overlap, a piece stays within their distance: copy_file_range refuses
  // overlapping ranges of one file, and sendfile does not check. 0: pieces
  // that small are not worth it, and the buffered path copies the block.
  std::uint64_t kernel_piece_limit = 0;
  // The part of the destination whose extents are shared with the source
  // before anything is copied; empty when none.
  ByteRange clone_range;
  // The paths that copy the rest, in order; the buffered path comes last.
  std::array<CopyPath, 4> paths{};
  std::size_t path_count = 0;
  // The threads the parallel path runs.
  unsigned threads = 1;
};

// `first_data` is the first run of data in the block's source range, as
// SEEK_DATA finds it: looked up once, it spares the planner and the paths
// a seek that costs up to milliseconds on a large tmpfs file.
CopyPlan plan_copy(const CopyRequest& request, std::optional<CopyPath> forced,
                   ByteRange first_data);

// Whether two files' bytes are known to lie in two different files: files
// on local file systems, whose identities (st_dev, st_ino) tell files
// apart, with different identities, or devices whose bytes are such
// files'. Network, FUSE and overlay file systems can show one file under
// two identities, and one device may be reached by more than one node.
bool known_to_differ(const Placement& a, const Placement& b);

// The CPUs this process may run on.
unsigned usable_cpus();

}  // namespace kelvaro::copy
