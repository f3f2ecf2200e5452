// What the copy paths share while they copy one block: the files, the
// plan, the order of the pieces, what may have been written, and how the
// copy ended. Internal to the engine.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/byte_range.h"
#include "copy.h"
#include "plan.h"

namespace kelvaro::copy {

enum class Result {
  done,       // the method finished what it was given
  fall_back,  // the method cannot go on; the next one takes over
  failed,     // the copy failed; the context holds why
};

// Where the undo keeps the old bytes as the methods write, what a method
// writes at a time, each step's old bytes kept just before: small enough
// that what keeping reads is still in the CPU's cache when the write goes
// over it (doc/performance.md, "Keeping the old bytes").
inline constexpr std::uint64_t keeping_step = std::uint64_t{512} << 10;

// A part of the block: where it lies in the source and in the destination,
// in absolute offsets, and how long it is.
struct Piece {
  std::uint64_t source = 0;
  std::uint64_t destination = 0;
  std::uint64_t size = 0;

  ByteRange source_range() const { return {source, source + size}; }
  ByteRange destination_range() const { return {destination, destination + size}; }
};

// Walks a part of the block in pieces, front to back or back to front.
// Only whole pieces are marked done, so that what is left is always one
// contiguous range, which the next method takes over when one falls back.
class PieceCursor {
 public:
  PieceCursor(const Piece& whole, bool backward) : whole_(whole), backward_(backward) {}

  bool finished() const { return done_ == whole_.size; }
  bool backward() const { return backward_; }
  // The next piece of at most `max_size` bytes.
  Piece next(std::uint64_t max_size) const;
  // The piece after `piece` in the cursor's order, of at most `max_size`
  // bytes; empty at the end.
  Piece after(const Piece& piece, std::uint64_t max_size) const;
  void complete(const Piece& piece) { done_ += piece.size; }
  // Back to front, the kernel's read-ahead does not see the pattern, so
  // this asks for the source's next bytes in the cursor's order, after
  // `piece`, while `piece` is copied: each byte once, and none that are
  // in memory already.
  void read_ahead(int source_fd, const Piece& piece);
  // All that is left, as one piece.
  Piece remaining() const { return next(whole_.size); }

 private:
  Piece whole_;
  bool backward_;
  std::uint64_t done_ = 0;
  // Back to front: the lowest source offset read ahead so far.
  std::uint64_t read_ahead_from_ = UINT64_MAX;
};

// What the methods note while they copy one block: what they may have
// changed, which of them ran, how the copy failed, and bytes done that the
// progress count has not seen yet. Lock-free atomics alone, so that worker
// processes can share it in memory mapped for them (see parallel.cpp).
struct CopyRecord {
  std::atomic<std::uint64_t> touched_begin{UINT64_MAX};
  std::atomic<std::uint64_t> touched_end{0};
  std::atomic<unsigned> methods_used{0};
  // The first failure, packed into one word so that it is set whole or not
  // at all (see pack_failure in context.cpp); 0 while there is none.
  std::atomic<std::uint64_t> failure{0};
  std::atomic<std::uint64_t> done_elsewhere{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<unsigned>::is_always_lock_free,
              "the copy record is shared with worker processes");

class CopyContext {
 public:
  CopyContext(const CopyRequest& request, const CopyControls& controls, const CopyPlan& plan,
              ByteRange first_data);

  const CopyRequest& request() const { return request_; }
  const CopyPlan& plan() const { return plan_; }
  ThreadBeside* thread_beside() const { return controls_.thread_beside; }
  // The first run of data in the block's source range, looked up before
  // anything was written.
  ByteRange first_data() const { return first_data_; }
  int source_fd() const { return request_.source->fd.get(); }
  int destination_fd() const { return request_.destination->fd.get(); }
  // The one place where offsets change sides: the destination offset that
  // a source offset of the block lands on, and the source offset that
  // lands on a destination offset; likewise for ranges.
  std::uint64_t landing(std::uint64_t source_offset) const {
    return source_offset - request_.source_offset + request_.destination_offset;
  }
  std::uint64_t source_of(std::uint64_t destination_offset) const {
    return destination_offset - request_.destination_offset + request_.source_offset;
  }
  ByteRange landing(ByteRange source) const { return {landing(source.begin), landing(source.end)}; }
  ByteRange source_of(ByteRange destination) const {
    return {source_of(destination.begin), source_of(destination.end)};
  }

  // Marks bytes of the destination that a method changed or may have
  // changed: the copy methods once a call returns, by what it says it
  // moved; the holes before they are punched or zeroed. The marks are read
  // only once every method has returned (a worker process killed in a call
  // is covered by its slot, parallel.cpp). Safe from any thread.
  void touch(ByteRange destination);
  // Called just before a method writes `destination`, sharing, punching and
  // zeroing included: has the undo keep what it held there, where the undo
  // keeps as the methods write. Safe from any thread of this process.
  void keep_before_write(ByteRange destination) const;
  // Whether the undo keeps as the methods write, in this process's memory:
  // the methods then write from this process alone, the in-kernel and
  // parallel ones in steps of keeping_step (the buffered one a piece of its
  // buffer at a time).
  bool keeps_as_written() const;
  // Counts bytes done. While the record is shared, they wait in it until
  // the process that started the workers passes them on.
  void count_done(std::uint64_t bytes);
  void pass_on_progress();
  void used(CopyMethod method);

  // Moves the record into `shared` (uninitialised memory that worker
  // processes will share), and back into the context; neither while
  // another thread or process copies.
  void record_in(void* shared);
  void record_here();

  // Whether the copy is to stop: it failed in another worker, or a signal
  // asked for it (then recorded as the failure).
  bool should_stop();
  // Records how the copy failed (the first failure counts) and returns
  // Result::failed.
  Result fail(CopyFailure failure, IoError error);
  bool has_failed() const { return record_->failure.load(std::memory_order_acquire) != 0; }

  CopyOutcome outcome() const;

 private:
  const CopyRequest& request_;
  const CopyControls& controls_;
  const CopyPlan& plan_;
  const ByteRange first_data_;
  CopyRecord own_record_;
  CopyRecord* record_ = &own_record_;
};

}  // namespace kelvaro::copy
