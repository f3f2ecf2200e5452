// Whether the block's two ranges can overlap, from where each side's bytes
// really lie (footprint.h). Internal to the engine.
#pragma once

#include "platform/byte_range.h"
#include "platform/footprint.h"

namespace kelvaro::copy {

// Relates the source range `source_block` of a side with footprint
// `source` and the destination range `destination_block` of a side with
// footprint `destination`. A holder that both reach in order decides it.
// Otherwise two ranges are apart only where no holder can hold a byte of
// both and both footprints are complete. Two sides confined to different
// files of one file system share nothing there, nor in anything below it
// that holds that file system's bytes.
Relation relate(const Footprint& source, ByteRange source_block, const Footprint& destination,
                ByteRange destination_block);

}  // namespace kelvaro::copy
