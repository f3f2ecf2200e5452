// Sharing extents: on XFS, btrfs and other file systems that
// can, the destination's range comes to share the source's blocks, with
// no data moved and no space taken. The bytes are the same either way, so
// any refusal only hands the range to the copy.
#include <algorithm>

#include "holes.h"
#include "methods.h"
#include "platform/transfer.h"

namespace kelvaro::copy {
namespace {

// What one call shares: a caught signal does not interrupt the call, and a
// fragmented file is slow to share (doc/performance.md), so this bounds
// how long a stop waits.
constexpr std::uint64_t clone_piece_size = std::uint64_t{16} << 20;

// Shares `range` of the destination, a run of the source's data, in pieces.
Result share_run(CopyContext& context, ByteRange range, std::uint64_t& shared_end) {
  for (std::uint64_t position = range.begin; position < range.end;) {
    if (context.should_stop()) return Result::failed;
    const std::uint64_t size = std::min(clone_piece_size, range.end - position);
    context.keep_before_write({position, position + size});
    const IoError shared = share_blocks(context.source_fd(), context.source_of(position),
                                        context.destination_fd(), position, size);
    if (shared.is(IoError::Kind::interrupted)) continue;
    // Sharing says only that it cannot share these ranges: nothing was
    // shared then.
    if (shared.is_unsupported()) return Result::fall_back;
    // Sharing is not all or nothing: a call that fails may have shared
    // part of the piece and grown the file.
    context.touch({position, position + size});
    context.used(method_named("clone"));
    // Out of space for the metadata: the copy takes over, and reserving
    // for it says whether there is room.
    if (shared.is(IoError::Kind::no_space)) return Result::fall_back;
    if (shared) return context.fail(CopyFailure::copy_failed, shared);
    position += size;
    shared_end = position;
    context.count_done(size);
  }
  return Result::done;
}

}  // namespace

bool sharing_applies(const BlockFacts& facts) { return facts.in_kernel && system_shares_blocks(); }

Result share_extents(CopyContext& context, ByteRange range, std::uint64_t& shared_end) {
  shared_end = range.begin;
  const std::uint64_t block = context.request().destination->file_system.block_size;
  SourceLayout layout(context);
  // Only the source's data is shared: sharing a hole would also replace
  // the destination's preallocated space there, which a hole landing on it
  // keeps.
  return layout.for_each_run(
      context.source_of(range),
      [&](ByteRange run) {
        const ByteRange landing = context.landing(run);
        // A run that does not lie on whole blocks cannot be shared (but for
        // the end of the range, which may be the source's end); the rest
        // is copied.
        if (landing.begin % block != 0 || (landing.end % block != 0 && landing.end != range.end)) {
          return Result::fall_back;
        }
        return share_run(context, landing, shared_end);
      },
      [&](ByteRange hole) {
        const ByteRange landing = context.landing(hole);
        if (land_hole(context, landing) != Result::done) return Result::failed;
        shared_end = landing.end;
        context.count_done(landing.length());
        return Result::done;
      });
}

}  // namespace kelvaro::copy
