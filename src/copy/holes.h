// Holes: the source's holes are neither read nor written as data. Where one
// lands on data in the destination, that data becomes zero bytes; where it
// lands on a hole or past the destination's old end, nothing is written.
// Internal to the engine.
#pragma once

#include <cstdint>

#include "platform/byte_range.h"
#include "context.h"

namespace kelvaro::copy {

// Walks a range of the source in runs of data and of holes, front to
// back, remembering the last run of data found and the hole before it, so
// that a file costs two seeks per run, not per piece. One per worker.
class SourceLayout {
 public:
  explicit SourceLayout(CopyContext& context)
      : context_(context),
        looked_from_(context.request().source_offset),
        cached_(context.first_data()),
        // A block without data shows nothing of how far the source reaches.
        known_reach_(context.first_data().empty() ? context.request().source_offset
                                                  : context.first_data().end) {}

  // Calls on_data(range) and on_hole(range) (source offsets) for the runs
  // of `range` in order, until one returns something other than
  // Result::done. A hole reaching past the source's current end means that
  // the source shrank: the copy fails there.
  template <typename OnData, typename OnHole>
  Result for_each_run(ByteRange range, OnData&& on_data, OnHole&& on_hole);

 private:
  // The run of data at or after `offset`, before `end`; empty if none.
  ByteRange data_from(std::uint64_t offset, std::uint64_t end);
  // Whether the source still reaches `end`; fails the copy if not.
  bool still_reaches(std::uint64_t end);

  CopyContext& context_;
  // The last lookup: from `looked_from_`, a hole up to `cached_.begin`,
  // then data up to `cached_.end`.
  std::uint64_t looked_from_;
  ByteRange cached_;
  // How far the source is known to reach: to the end of data it holds.
  std::uint64_t known_reach_;
};

// Makes `destination` (destination offsets) read as zero bytes, as a hole
// of the source that lands there: nothing where it is already a hole or
// past the destination's old end; elsewhere a punched hole, or zero bytes
// written where the file cannot punch. A device gets zeros, never a
// discard.
Result land_hole(CopyContext& context, ByteRange destination);

template <typename OnData, typename OnHole>
Result SourceLayout::for_each_run(ByteRange range, OnData&& on_data, OnHole&& on_hole) {
  std::uint64_t position = range.begin;
  while (position < range.end) {
    const ByteRange data = data_from(position, range.end);
    if (position < data.begin) {
      // Data found further on shows that the source reaches that far.
      if (data.empty() && !still_reaches(data.begin)) return Result::failed;
      if (const Result result = on_hole(ByteRange{position, data.begin}); result != Result::done) {
        return result;
      }
    }
    if (data.empty()) break;
    if (const Result result = on_data(data); result != Result::done) return result;
    position = data.end;
  }
  return Result::done;
}

}  // namespace kelvaro::copy
