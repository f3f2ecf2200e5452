// What the block's landing held before the run, kept so that a run that
// fails or is stopped can put it back: in memory, each piece's old bytes
// read just before the copy writes that piece; shared into an unnamed
// temporary file before the first write where the file system shares
// blocks (btrfs, XFS with reflink); or, where memory is short, copied aside
// into unnamed temporary files before the first write; all up to a bound
// but for sharing. Holes need no bytes kept: they are noted, and made to
// read as zeros again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "io/data_runs.h"
#include "keeping_space.h"
#include "platform/byte_range.h"
#include "platform/files.h"
#include "platform/io_error.h"

namespace kelvaro {

// How far keeping the landing's old bytes came.
enum class Keeping {
  nothing,     // nothing of the landing lay below the old end, or keep() did not run
  kept,        // every old byte of the landing below the old end is kept, or is
               // kept before it is written
  past_bound,  // more to copy aside than the bound: nothing is kept
  // Keeping failed (no room, no temporary file, a read of the old bytes):
  // nothing is kept, or, where each piece is kept as it is written, the
  // pieces whose keeping failed are not.
  failed,
  stopped,  // a stop came while keeping: the run writes nothing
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
  // The same through `space`, which must outlive this.
  OldBytes(KeepingSpace& space, std::uint64_t original_length);
  ~OldBytes();
  OldBytes(const OldBytes&) = delete;
  OldBytes& operator=(const OldBytes&) = delete;

  // Before anything of `landing` changes: finds what it holds below the
  // old end (all of it on a device) and how to keep it, and keeps it now
  // where it is shared or copied aside. `shared` is the part of the
  // landing that the copy will share with the source instead of writing:
  // kept by sharing, its old blocks need no room of their own. Never fails
  // the run: what could not be kept, keeping() says. `should_stop` may be
  // asked from several threads at once. `known`, where given, holds the
  // holes of a range, holding the landing's part below the old end, that a
  // walk found since which nothing changed there; otherwise keep() walks
  // the landing itself.
  void keep(ByteRange landing, ByteRange shared, const StopCheck& should_stop,
            const SeekHoles* known = nullptr);
  Keeping keeping() const { return keeping_; }
  // Whether keep() chose to keep each piece as it is written, in this
  // process's memory: every write must then come after keep_before_write()
  // in this process.
  bool keeps_as_written() const { return store_ == Store::pieces; }
  // Where the old bytes are kept as they are written: keeps those of
  // `range` that no call has taken on yet, before the first write there.
  // From any thread; ranges that threads keep at once do not overlap. A
  // failure is noted, and said if the run fails.
  void keep_before_write(ByteRange range);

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
    none,    // nowhere: the landing holds no data to keep
    pieces,  // in memory_, at each run's offset in the stream, as written
    aside,   // in files_, the stream cut into parts of part_size_ each
    shared,  // in files_[0], at the destination's own offsets, whole
             // blocks shared, the edges copied
  };
  // Past this many runs of data, the rest of the landing is kept as one run,
  // its holes as zero bytes.
  static constexpr std::size_t max_runs = 4096;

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
  // Whether `data` bytes of old data may be held in memory.
  bool fits_in_memory(std::uint64_t data);
  bool keep_as_written(std::uint64_t data);
  // On a device, keeps the landing now rather than as it is written.
  void keep_device_now(const StopCheck& should_stop);
  // Reads what of `range`, taken on just now, the runs hold into memory.
  IoError keep_piece(ByteRange range);
  void give_up(Keeping why, IoError error);
  // The parts of `range` not taken on before, which it now takes on.
  std::vector<ByteRange> take_on(ByteRange range);

  // old_bytes_files.cpp: kept in temporary files.
  bool keep_by_sharing(ByteRange shared, bool anew, const StopCheck& should_stop);
  // Narrows the runs to what the extent list shows written; false where
  // it cannot be read.
  bool only_written_data();
  void keep_aside(std::uint64_t data, ByteRange landing, const StopCheck& should_stop);
  // Copies the stream's bytes [from, to) into the part file that holds
  // them.
  IoError copy_part(std::uint64_t from, std::uint64_t to, const StopCheck& should_stop);
  // The whole blocks of the destination that hold `range`, below the block
  // that holds the old end; what is shared.
  ByteRange shareable(ByteRange range) const;
  IoError write_back_aside(ByteRange part, std::uint64_t stream);
  IoError share_back(const Run& run, ByteRange part);
  // Whether `range` (less than a block) holds the same bytes in the shared
  // file and in the destination.
  bool same_bytes(ByteRange range);
  IoError copy_back(KeepingSpace::File from, std::uint64_t from_offset, ByteRange to);

  // Putting back.
  IoError write_back(const Run& run, ByteRange part);
  IoError write_back_pieces(ByteRange part, std::uint64_t stream);
  // Notes in `result` the pieces of `inside` whose keeping failed.
  void note_not_kept(ByteRange inside, PutBack& result);
  IoError make_zeros(ByteRange range, const std::vector<ByteRange>& empty_before,
                     ByteRange& not_zeroed);

  std::optional<SystemKeepingSpace> system_space_;
  KeepingSpace& space_;
  const std::uint64_t original_length_;
  ByteRange inside_;
  Keeping keeping_ = Keeping::nothing;
  IoError keep_error_;
  Store store_ = Store::none;
  std::vector<Run> runs_;
  std::vector<KeepingSpace::File> files_;
  std::uint64_t part_size_ = 0;
  // The destination's file system may share blocks (writes there copy).
  bool may_share_ = false;
  // A part of the copy aside saw the stop.
  std::atomic<bool> stop_seen_{false};

  // Store::pieces: the memory, and under the lock, the ranges taken on
  // so far (in order, none touching another), those of them whose keeping
  // failed, and the first failure.
  std::unique_ptr<KeptMemory> memory_;
  std::mutex pieces_lock_;
  std::vector<ByteRange> taken_on_;
  std::vector<ByteRange> not_kept_;
  IoError piece_error_;
};

}  // namespace kelvaro
