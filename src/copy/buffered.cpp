// The buffered method: pread into one buffer, pwrite out of it. It works for
// every pair of files and every overlap, and reports which side failed.
#include <vector>

#include "io/aligned_buffer.h"
#include "holes.h"
#include "methods.h"

namespace kelvaro::copy {
namespace {

// Large enough for few calls, and below the disk's read-ahead size, which
// a single larger read would defeat. See doc/performance.md.
constexpr std::size_t buffer_size = std::size_t{2} << 20;

// Into a block device, source holes longer than a piece are zeroed in calls
// of up to this much, as each zeroing command costs a device about as much
// as a whole one (doc/performance.md, "Devices").
constexpr std::uint64_t device_hole_step = std::uint64_t{64} << 20;

struct Run {
  ByteRange source;
  bool hole;
};

// Reads the data runs of `piece` into `buffer` and lists its runs. All of
// a piece is read before any of it is written, so that a piece whose
// source and destination overlap within one file comes out right.
Result read_piece(CopyContext& context, SourceLayout& layout, const Piece& piece, char* buffer,
                std::vector<Run>& runs) {
  runs.clear();
  return layout.for_each_run(
      piece.source_range(),
      [&](ByteRange run) {
        std::size_t got = 0;
        const auto size = static_cast<std::size_t>(run.length());
        if (IoError error = pread_full(context.source_fd(), buffer + (run.begin - piece.source),
                                       size, run.begin, got)) {
          return context.fail(CopyFailure::read_failed, error);
        }
        if (got < size) return context.fail(CopyFailure::source_ended, {});
        runs.push_back({run, false});
        return Result::done;
      },
      [&](ByteRange hole) {
        runs.push_back({hole, true});
        return Result::done;
      });
}

Result write_piece(CopyContext& context, const Piece& piece, const char* buffer,
                 const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    const ByteRange destination = context.landing(run.source);
    if (run.hole) {
      if (land_hole(context, destination) != Result::done) return Result::failed;
      continue;
    }
    context.keep_before_write(destination);
    std::size_t written = 0;
    const IoError error = pwrite_full(context.destination_fd(),
                                      buffer + (run.source.begin - piece.source),
                                      static_cast<std::size_t>(run.source.length()),
                                      destination.begin, written);
    context.touch({destination.begin, destination.begin + written});
    if (error) return context.fail(CopyFailure::write_failed, error);
  }
  return Result::done;
}

// Front to back into a block device: where the source holds a hole longer
// than a piece from where `cursor` goes next, lands up to
// device_hole_step of it as one piece and marks it done; `landed` says
// whether it did.
Result land_long_hole(CopyContext& context, SourceLayout& layout, PieceCursor& cursor,
                      bool& landed) {
  landed = false;
  if (cursor.backward() ||
      context.request().destination->kind != FileKind::block_device) {
    return Result::done;
  }
  const Piece candidate = cursor.next(device_hole_step);
  std::uint64_t hole_end = candidate.source;
  const Result looked = layout.for_each_run(
      candidate.source_range(), [](ByteRange) { return Result::fall_back; },
      [&](ByteRange hole) {
        if (hole.begin == candidate.source) hole_end = hole.end;
        return Result::fall_back;
      });
  if (looked == Result::failed) return Result::failed;
  if (hole_end - candidate.source <= buffer_size) return Result::done;
  const Piece piece = cursor.next(hole_end - candidate.source);
  if (land_hole(context, context.landing(piece.source_range())) != Result::done) {
    return Result::failed;
  }
  cursor.complete(piece);
  context.count_done(piece.size);
  landed = true;
  return Result::done;
}

}  // namespace

Result copy_with_buffer(CopyContext& context, PieceCursor& cursor) {
  context.used(method_named("buffered"));
  const AlignedBuffer buffer = make_page_aligned_buffer(buffer_size);
  if (!buffer) return context.fail(CopyFailure::read_failed, IoError::out_of_memory());
  SourceLayout layout(context);
  std::vector<Run> runs;
  while (!cursor.finished()) {
    if (context.should_stop()) return Result::failed;
    bool landed = false;
    if (land_long_hole(context, layout, cursor, landed) != Result::done) return Result::failed;
    if (landed) continue;
    const Piece piece = cursor.next(buffer_size);
    cursor.read_ahead(context.source_fd(), piece);
    if (read_piece(context, layout, piece, buffer.get(), runs) != Result::done) return Result::failed;
    if (write_piece(context, piece, buffer.get(), runs) != Result::done) return Result::failed;
    cursor.complete(piece);
    context.count_done(piece.size);
  }
  return Result::done;
}

}  // namespace kelvaro::copy
