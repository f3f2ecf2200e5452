// Moves a block of bytes between two open files in bounded memory: the
// copy engine's interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "byte_range.h"
#include "file_io.h"

namespace kelvaro {

class Reservation;

// The ways the engine moves bytes.
enum class CopyPath : unsigned {
  clone,            // the destination shares the source's extents
  copy_file_range,  // in-kernel copy with explicit offsets
  sendfile,         // in-kernel copy to the destination's position
  buffered,         // pread/pwrite through one buffer
  parallel,         // threads copying parts at once, through a mapping or pwrite
};

inline constexpr CopyPath all_copy_paths[] = {CopyPath::clone, CopyPath::copy_file_range,
                                              CopyPath::sendfile, CopyPath::buffered,
                                              CopyPath::parallel};

const char* path_name(CopyPath path);

// A set of copy paths: those a copy used.
class PathSet {
 public:
  constexpr PathSet() = default;
  constexpr PathSet(std::initializer_list<CopyPath> paths) {
    for (CopyPath path : paths) add(path);
  }
  constexpr void add(CopyPath path) { bits_ |= 1u << static_cast<unsigned>(path); }
  constexpr void add(PathSet other) { bits_ |= other.bits_; }
  constexpr bool contains(CopyPath path) const {
    return (bits_ & (1u << static_cast<unsigned>(path))) != 0;
  }
  friend constexpr bool operator==(PathSet, PathSet) = default;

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

// What the caller lends the engine for one copy.
struct CopyControls {
  // Where to reserve the space the data will take; none: nothing is.
  Reservation* reservation = nullptr;
  // Counts the bytes of the block done, for showing progress; may be null.
  std::atomic<std::uint64_t>* bytes_done = nullptr;
  // Forces one path for the bulk of the block (tests); it still hands
  // over to the buffered path where it cannot go on.
  std::optional<CopyPath> forced_path;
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
  PathSet paths_used;
  // The block went through a temporary file.
  bool staged = false;

  bool ok() const { return failure == CopyFailure::none; }
};

// Copies the block. The result is the same as reading the whole block
// before writing any of it, also when both files are one and the ranges
// overlap, and holes in the source stay holes. When it fails, `touched`
// covers every byte any path may have written.
CopyOutcome copy_block(const CopyRequest& request, const CopyControls& controls);

}  // namespace kelvaro
