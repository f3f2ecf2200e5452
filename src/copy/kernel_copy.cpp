// The in-kernel methods: the kernel copies from one file to the other at
// both offsets (on Linux copy_file_range, which may share extents or have a
// server copy), or, where it refuses a pair of file systems, streams the
// source into the destination at its file position (sendfile).
#include <algorithm>

#include "holes.h"
#include "methods.h"
#include "platform/transfer.h"

namespace kelvaro::copy {

namespace {

// Errors that can only come from the destination's side of a copy.
bool is_destination_error(IoError error) {
  return error.is(IoError::Kind::no_space) || error.is(IoError::Kind::read_only);
}

// An in-kernel copy cannot say which file failed unless the error does.
Result fail_kernel_copy(CopyContext& context, IoError error) {
  return context.fail(
      is_destination_error(error) ? CopyFailure::write_failed : CopyFailure::copy_failed, error);
}

// Copies the source run `run` with `call(source_offset, destination_offset,
// count, moved)`, one in-kernel copy of platform/transfer.h.
template <typename Call>
Result copy_run(CopyContext& context, ByteRange run, Call&& call) {
  const std::uint64_t destination = context.landing(run.begin);
  const std::uint64_t step = context.keeps_as_written() ? keeping_step : run.length();
  for (std::uint64_t copied = 0; copied < run.length();) {
    // A call may move less than asked; a stop need not wait for the rest.
    if (copied != 0 && context.should_stop()) return Result::failed;
    const std::uint64_t count = std::min(step, run.length() - copied);
    context.keep_before_write({destination + copied, destination + copied + count});
    std::uint64_t n = 0;
    if (const IoError error = call(run.begin + copied, destination + copied, count, n)) {
      if (error.is(IoError::Kind::interrupted)) {
        if (context.should_stop()) return Result::failed;
        continue;
      }
      return error.is_unsupported() ? Result::fall_back : fail_kernel_copy(context, error);
    }
    // Nothing copied before the run is done: the source may have shrunk,
    // or the file system copies nothing; the buffered method tells which.
    if (n == 0) return Result::fall_back;
    context.touch({destination + copied, destination + copied + n});
    copied += n;
  }
  return Result::done;
}

// Walks the cursor's pieces, copying their data with `call` and landing
// their holes.
template <typename Call>
Result copy_pieces(CopyContext& context, PieceCursor& cursor, std::uint64_t limit, Call&& call) {
  SourceLayout layout(context);
  while (!cursor.finished()) {
    if (context.should_stop()) return Result::failed;
    const Piece piece = cursor.next(limit);
    cursor.read_ahead(context.source_fd(), piece);
    const Result result = layout.for_each_run(
        piece.source_range(), [&](ByteRange run) { return copy_run(context, run, call); },
        [&](ByteRange hole) {
          return land_hole(context, context.landing(hole));
        });
    if (result != Result::done) return result;
    cursor.complete(piece);
    context.count_done(piece.size);
  }
  return Result::done;
}

// Whether an in-kernel method can copy the block: where the system may
// move the bytes and makes such copies, and pieces are not too small. Into
// a block device an in-kernel copy goes through the device's page cache a
// piece at a time, slower than the tool's own writes (see
// doc/performance.md, "Devices").
bool in_kernel_can_copy(const BlockFacts& facts) {
  return facts.in_kernel && facts.plan.kernel_piece_limit != 0 &&
         facts.request.destination->kind != FileKind::block_device;
}

// A method of in-kernel copies, each made by `call`.
template <typename Call>
Result copy_pieces_in_kernel(CopyContext& context, PieceCursor& cursor, CopyMethod method,
                             Call&& call) {
  const std::uint64_t limit = context.plan().kernel_piece_limit;
  if (limit == 0) return Result::fall_back;
  context.used(method);
  const int in = context.source_fd();
  const int out = context.destination_fd();
  return copy_pieces(context, cursor, limit,
                     [&](std::uint64_t from, std::uint64_t to, std::uint64_t count,
                         std::uint64_t& moved) { return call(in, from, out, to, count, moved); });
}

}  // namespace

bool in_kernel_applies(const BlockFacts& facts) {
  return in_kernel_can_copy(facts) && system_copies_in_kernel();
}

Result copy_in_kernel(CopyContext& context, PieceCursor& cursor) {
  return copy_pieces_in_kernel(context, cursor, method_named("in_kernel"), copy_in_kernel_once);
}

bool in_kernel_streamed_applies(const BlockFacts& facts) {
  return in_kernel_can_copy(facts) && system_streams_in_kernel();
}

Result copy_in_kernel_streamed(CopyContext& context, PieceCursor& cursor) {
  return copy_pieces_in_kernel(context, cursor, method_named("in_kernel_streamed"),
                               send_in_kernel_once);
}

}  // namespace kelvaro::copy
