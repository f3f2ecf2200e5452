// The copy paths. Each copies the pieces of a part of the block that
// `cursor` has left, in its order, and returns Step::fall_back where it
// cannot go on, with the cursor at the first piece not done. Internal to
// the engine.
#pragma once

#include <cstdint>

#include "context.h"

namespace kelvaro::copy {

// Shares the extents of the destination range `range` with the source,
// front to back; `shared_end` receives where sharing stopped.
Step share_extents(CopyContext& context, ByteRange range, std::uint64_t& shared_end);

Step copy_with_copy_file_range(CopyContext& context, PieceCursor& cursor);
Step copy_with_sendfile(CopyContext& context, PieceCursor& cursor);
Step copy_with_buffer(CopyContext& context, PieceCursor& cursor);
Step copy_in_parallel(CopyContext& context, PieceCursor& cursor);

// Whether an in-kernel copy's error says only that it cannot copy these
// files, so that another path should.
bool means_not_supported(int error);

}  // namespace kelvaro::copy
