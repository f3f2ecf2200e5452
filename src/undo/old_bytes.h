// What the block's landing held before the run, kept before the first
// write so that a run that fails or is stopped can put it back: shared
// into an unnamed temporary file where the file system shares blocks
// (btrfs, XFS with reflink), otherwise copied aside, into memory or into
// unnamed temporary files, up to a bound. Holes need no bytes kept: they
// are noted, and made to read as zeros again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/byte_range.h"
#include "io/data_runs.h"
#include "platform/io_error.h"
#include "platform/files.h"

namespace kelvaro {

// How far keeping the landing's old bytes came.
enum class Keeping {
  nothing,     // nothing of the landing lay below the old end, or keep() did not run
  kept,        // every old byte of the landing below the old end is kept
  past_bound,  // more to copy aside than the bound: nothing is kept
  failed,      // keeping failed (no room, no temporary file): nothing is kept
  stopped,     // a stop came while keeping: the run writes nothing
};

// What putting the old bytes back did.
struct PutBack {
  Keeping keeping = Keeping::nothing;
  // Why keeping failed, and why putting back did.
  IoError keep_error;
  IoError put_back_error;
  // The part of what the run may have changed that may still hold part of
  // the block: all of it where nothing was kept, none once every byte is
  // as it was.
  ByteRange not_put_back;

  // Notes that `range` may not hold the old bytes after all, as `error`
  // says.
  void failed(IoError error, ByteRange range);
};

class OldBytes {
 public:
  // Asked between the steps of keeping; true stops it there.
  using StopCheck = std::function<bool()>;

  // `destination` must outlive this. `original_length` is its length
  // before the run.
  OldBytes(const OpenedFile& destination, std::uint64_t original_length);
  ~OldBytes();
  OldBytes(const OldBytes&) = delete;
  OldBytes& operator=(const OldBytes&) = delete;

  // Keeps what `landing` holds below the old end (all of it on a device),
  // before anything there changes. `shared` is the part of the landing
  // that the copy will share with the source instead of writing: kept by
  // sharing, its old blocks need no room of their own. Never fails the
  // run: what could not be kept, keeping() says. `should_stop` may be
  // asked from several threads at once. `known`, where given, holds the
  // holes of a range, holding the landing's part below the old end, that a
  // walk found since which nothing changed there; otherwise keep() walks
  // the landing itself.
  void keep(ByteRange landing, ByteRange shared, const StopCheck& should_stop,
            const SeekHoles* known = nullptr);
  Keeping keeping() const { return keeping_; }

  // After a failed run in which `touched` is all the run may have written,
  // once its space is given back (Reservation::roll_back): puts back the
  // old bytes of `touched` and makes its old holes read as zeros again,
  // with no space where `empty_before` (whole blocks, in order) says they
  // held none, their space kept elsewhere; a device is then flushed.
  // `length_is_original` says whether the length was set back, which took
  // the bytes past the old end away.
  PutBack put_back(ByteRange touched, bool length_is_original,
                   const std::vector<ByteRange>& empty_before);

 private:
  // Where the kept data is.
  enum class Store {
    memory,  // in memory_, at each run's offset in the stream
    aside,   // in files_, the stream cut into parts of part_size_ each
    shared,  // in files_[0], at the destination's own offsets, whole
             // blocks shared, the edges copied
  };
  // A run of the landing's data, and where its bytes are kept: its offset
  // in the stream of all the runs' bytes, one after the other.
  struct Run {
    ByteRange range;
    std::uint64_t at = 0;
  };

  // Notes the runs of data below the old end, as `known` or a walk finds
  // them; their bytes in all.
  std::uint64_t find_runs(const SeekHoles* known);
  // Notes `run`, the next run of data; false once no more can be noted.
  bool add_run(ByteRange run, std::uint64_t& data);
  void keep_in_memory(std::uint64_t data);
  bool keep_by_sharing(ByteRange shared, bool anew, const StopCheck& should_stop);
  // Narrows the runs to what the extent list shows written; false where
  // it cannot be read.
  bool only_written_data();
  void keep_aside(std::uint64_t data, ByteRange landing, const StopCheck& should_stop);
  // Copies the stream's bytes [from, to) into the part file that holds
  // them.
  IoError copy_part(std::uint64_t from, std::uint64_t to, const StopCheck& should_stop);
  void give_up(Keeping why, IoError error);

  // The whole blocks of the destination that hold `range`, below the block
  // that holds the old end; what is shared.
  ByteRange shareable(ByteRange range) const;
  IoError write_back(const Run& run, ByteRange part);
  // Whether `range` (less than a block) holds the same bytes in the shared
  // file `kept` and in the destination.
  bool same_bytes(int kept, ByteRange range) const;
  IoError copy_back(int from_fd, std::uint64_t from, ByteRange to);
  IoError make_zeros(ByteRange range, const std::vector<ByteRange>& empty_before,
                     ByteRange& not_zeroed);

  const OpenedFile& destination_;
  const std::uint64_t original_length_;
  ByteRange inside_;
  Keeping keeping_ = Keeping::nothing;
  IoError keep_error_;
  Store store_ = Store::memory;
  std::vector<Run> runs_;
  std::unique_ptr<char[]> memory_;
  std::vector<OpenedFile> files_;
  std::uint64_t part_size_ = 0;
  // The destination's file system may share blocks (writes there copy).
  bool may_share_ = false;
  // A part of the copy aside saw the stop.
  std::atomic<bool> stop_seen_{false};
};

}  // namespace kelvaro
