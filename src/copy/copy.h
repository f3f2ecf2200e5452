// Moves a block of bytes between two open files in bounded memory: the
// copy engine's interface.
//
// The words the engine uses, one for each thing:
//   block    the bytes to copy: [source_offset, source_offset + length) of
//            the source, landing at destination_offset
//   landing  where the block, or a range of it, lies in the destination
//   method   a way of moving bytes: an entry of the registry (copy/methods.h)
//   piece    what a method moves at a time, on its own, in its order
//   part     a contiguous range of the block that the planned methods copy
//            in turn: the block, or what sharing left of it on either side
//   worker   a thread or a process of the parallel method, which copies the
//            pieces it takes, one after the other
//   run      a stretch of the source that is all data or all hole
//   edge     the part of a range at either end that a whole-block or
//            whole-page operation cannot take, and that is written instead
// "Path" is only ever a file's path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/byte_range.h"
#include "io/file_io.h"

namespace kelvaro {

class Undo;

// A way of moving bytes: an entry of the registry of copy methods
// (copy/methods.h), by its place there; method_named("name") there gives one.
enum class CopyMethod : unsigned {};

// The most methods there may be: a MethodSet holds a bit for each.
inline constexpr std::size_t max_copy_methods = 32;

// The method's name, as the registry gives it.
const char* method_name(CopyMethod method);

// A set of copy methods: those a copy used.
class MethodSet {
 public:
  constexpr MethodSet() = default;
  constexpr MethodSet(std::initializer_list<CopyMethod> methods) {
    for (CopyMethod method : methods) add(method);
  }
  constexpr void add(CopyMethod method) { bits_ |= 1u << static_cast<unsigned>(method); }
  constexpr void add(MethodSet other) { bits_ |= other.bits_; }
  constexpr bool contains(CopyMethod method) const {
    return (bits_ & (1u << static_cast<unsigned>(method))) != 0;
  }
  friend constexpr bool operator==(MethodSet, MethodSet) = default;

 private:
  unsigned bits_ = 0;
};

struct CopyRequest {
  const OpenedFile* source = nullptr;
  OpenedFile* destination = nullptr;
  std::uint64_t source_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t destination_offset = 0;
  // The destination's length before the run.
  std::uint64_t destination_length = 0;

  ByteRange landing() const { return {destination_offset, destination_offset + length}; }
};

// What the engine is doing, for the caller to show.
enum class CopyPhase : unsigned char {
  // Before any write: finding where the source's data and the
  // destination's holes lie, which writes out what the destination holds
  // unwritten.
  examining,
  keeping,              // keeping what the landing holds (copy/undo.h)
  reserving,            // reserving the space the block's data will take
  reserving_temporary,  // the same in the temporary file of a staged copy
  copying,              // into the destination
  to_temporary,         // into the temporary file a staged copy goes through
  from_temporary,       // out of that file into the destination
  // Closing that file, which frees what it held: a while for a large block.
  removing_temporary,
};

// A thread the caller runs beside the copy, such as the progress line's.
// The engine ends it before it starts worker processes and starts it again
// once they are started, so that each is forked from a process with one
// thread: of a child forked from a process with more, POSIX promises only
// the async-signal-safe functions, and a worker allocates, takes locks of
// the C library and may throw.
class ThreadBeside {
 public:
  // Ends the thread, if it runs; waits until it has.
  virtual void end_thread() = 0;
  // Starts it again where end_thread() ended it.
  virtual void start_thread() = 0;

 protected:
  ~ThreadBeside() = default;
};

// What the caller lends the engine for one copy.
struct CopyControls {
  // What reserves the space the data will take and keeps what the landing
  // held before anything there changes (copy/undo.h); none: nothing is
  // reserved or kept.
  Undo* undo = nullptr;
  // Counts the bytes of the block done, for showing progress; may be null.
  // A staged copy counts both of its copies: the block's length into the
  // temporary file, then as much again out of it.
  std::atomic<std::uint64_t>* bytes_done = nullptr;
  // Set to the phase the copy is in, for showing progress; may be null.
  std::atomic<CopyPhase>* phase = nullptr;
  // The caller's thread beside the copy; may be null.
  ThreadBeside* thread_beside = nullptr;
  // While reserving: how many bytes of the block, from its start, the
  // reservation has passed (data reserved, holes skipped); may be null.
  std::atomic<std::uint64_t>* bytes_reserved = nullptr;
  // Forces one method for the bulk of the block (tests); it still hands
  // over to the buffered method where it cannot go on.
  std::optional<CopyMethod> forced_method;
  // Whether the system may copy or share in the kernel; off, every byte
  // passes through the tool's own reads and writes, so that a failure
  // tells which file failed.
  bool in_kernel = true;
};

enum class CopyFailure {
  none,
  read_failed,     // reading the source failed
  source_ended,    // the source ended before the block did
  write_failed,    // writing the destination failed
  copy_failed,     // an in-kernel copy failed and cannot tell which side
  reserve_failed,  // the space for the block could not be reserved
  interrupted,     // a signal asked the run to stop
  // The block could not be held in the temporary file it goes through
  // where it cannot be told how the two ranges lie to each other.
  stage_failed,
};

struct CopyOutcome {
  CopyFailure failure = CopyFailure::none;
  IoError error;
  int signal = 0;  // for `interrupted`
  // The part of the destination that may hold part of the block (absolute
  // offsets); empty when nothing of it was written.
  ByteRange touched;
  // Where the block's source lies in the destination's offsets where the
  // two may be one space (one file, a partition and its disk): what a
  // failed run changed there may include the block's own source bytes.
  // Empty where the two lie apart; all offsets where it cannot be told.
  ByteRange source_in_destination;
  MethodSet methods_used;
  // The block went through a temporary file.
  bool staged = false;

  bool ok() const { return failure == CopyFailure::none; }
};

// Copies the block. The result is the same as reading the whole block
// before writing any of it, also when both files are one and the ranges
// overlap, and holes in the source stay holes. When it fails, `touched`
// covers every byte any method may have written.
CopyOutcome copy_block(const CopyRequest& request, const CopyControls& controls);

}  // namespace kelvaro
