// The space reserved for the block in the destination, and what a failed
// run gives back: exactly the space the run itself took.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/byte_range.h"
#include "io/data_runs.h"
#include "file_space.h"
#include "undo_step.h"

namespace kelvaro {

// What giving back after a failed run could not do.
struct RollbackResult {
  // Whether the destination has its original length (always false for a
  // device, whose length the run does not set).
  bool length_is_original = true;
  IoError length_error;  // setting the length back failed
  // Preallocating again the space past the end, which setting the length
  // freed, failed.
  IoError preallocation_error;
  // Punching out a hole that the run had filled failed; the space stays.
  IoError release_error;
};

// Reserves, before anything is written, the space the block's data will
// take in the destination, so that a lack of space shows first; and gives
// back after a failure what this run took and nothing else. Space counts
// as the run's own only where the run can prove it held nothing before:
// by the file's extent list, read after the range is written out so that
// no data still in memory is missed, or, on tmpfs, which keeps no extent
// list, by the allocation rising by every page reserved. Where neither
// proves it, the space stays allocated: wasted space can be recovered,
// overwritten bytes cannot.
class Reservation {
 public:
  // Asked between the steps of a long reservation; true stops it there.
  using StopCheck = std::function<bool()>;

  // `destination` must outlive the reservation.
  Reservation(const OpenedFile& destination, std::uint64_t original_length)
      : system_space_(std::in_place, destination),
        space_(*system_space_),
        original_length_(original_length) {}
  // The same through `space`, which must outlive the reservation.
  Reservation(FileSpace& space, std::uint64_t original_length)
      : space_(space), original_length_(original_length) {}
  // Neither copied nor moved: space_ may refer to the reservation's own
  // system_space_, which a copy or a move would leave it referring to.
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Looks at where the block lands, before anything there changes: which
  // whole file-system blocks inside the old length hold no space, and what
  // is allocated past the old end. Fails only where writing out the
  // destination's dirty pages fails: bytes written to it earlier did not
  // reach it.
  IoError examine(ByteRange landing);

  // Reserves `range`, which the copy will fill with data. Ranges come in
  // increasing order. Where the file system cannot reserve, nothing
  // happens and nothing fails. A long reservation goes in steps, and stops
  // without an error where `should_stop` asks it to between them.
  IoError reserve(ByteRange range, const StopCheck& should_stop);

  // After a failed run in which `touched` is all the run may have written:
  // punches out the whole blocks this run allocated in holes (their bytes
  // were zeros before the run, and are again), but for what another
  // process wrote there meanwhile; and sets the length back when the run
  // grew the file or took space past its end. Setting the length frees all
  // space past it, so what the file had allocated past its end before the
  // run is preallocated again, in full. `steps` is told of each step.
  RollbackResult roll_back(ByteRange touched, const UndoSteps& steps = {});

  // The whole blocks of the landing inside the old length that the extent
  // list proved held no space before the run, in order; none where no
  // extent list proved it.
  const std::vector<ByteRange>& proven_holes() const;

  // What examine() found walking the destination's holes, where it listed
  // them all; null where it did not walk (nothing inside the old length, a
  // device) or there were more holes than it tracks. Valid until the first
  // write.
  const SeekHoles* seek_holes() const { return seek_holes_ ? &*seek_holes_ : nullptr; }

 private:
  // How the holes inside the old length were found.
  enum class Proof {
    extent_list,  // gaps in the extent list: each is the run's once filled
    counting,     // no extent list: a step is the run's if it added every page
    none,         // the extent list broke off: nothing is the run's
  };

  IoError reserve_inside(ByteRange range);
  IoError reserve_counted(ByteRange hole, ByteRange range);
  IoError reserve_past_end(ByteRange range);
  // Allocates `range` in steps, as long as the stop check allows.
  IoError allocate_in_steps(ByteRange range);
  bool stop_requested();
  // Records `range` as filled by this run; false when no more ranges can
  // be tracked.
  bool record_own(ByteRange range);
  // Gives back the run's own hole `hole` (whole blocks).
  IoError give_back(ByteRange hole, ByteRange touched) const;
  // Gives back what of `range`, which the run never wrote, is still only
  // reserved.
  IoError give_back_untouched(ByteRange range) const;
  // `range`, whole blocks, without a first or last block whose bytes
  // outside `own` another writer changed meanwhile, or that could not be
  // read (`read_error` receives the first such failure).
  ByteRange without_others_edges(ByteRange range, ByteRange own, IoError& read_error) const;
  // Whether `range` reads as zero bytes; an error where it cannot be read.
  IoError reads_as_zeros(ByteRange range, bool& zeros) const;
  // Gives back the block that holds the old end where it was a hole
  // before the run and holds space again once the length is set back.
  IoError give_back_end_block(ByteRange touched) const;
  // Whether space past the old end was allocated since examine().
  bool allocated_past_end_since() const;

  std::optional<SystemFileSpace> system_space_;
  FileSpace& space_;
  const std::uint64_t original_length_;
  ByteRange landing_;
  std::uint64_t block_size_ = 1;
  bool cannot_reserve_ = false;
  const StopCheck* should_stop_ = nullptr;
  bool stopped_ = false;

  Proof proof_ = Proof::none;
  // Inside the old length, in order: whole blocks that held no space.
  std::vector<ByteRange> holes_;
  std::size_t next_hole_ = 0;
  std::optional<SeekHoles> seek_holes_;
  // Whole blocks (pages on tmpfs) this run allocated in those holes.
  std::vector<ByteRange> own_holes_;

  // What the file had allocated past its old end before the run: the
  // ranges, where the file system lists them; otherwise only the amount,
  // as what setting the length frees beyond what this run's reservations
  // there added, and that only on tmpfs.
  enum class PastEnd { listed, counted, unknown };
  PastEnd past_end_ = PastEnd::unknown;
  std::vector<ByteRange> allocated_past_end_;
  std::uint64_t own_blocks_past_end_ = 0;
  // The block that holds the old end held no space before the run.
  bool straddling_is_hole_ = false;
};

// Returns IoError::too_large() when the block would end past the process's file-size
// limit. Checked before any write, since a reservation does not see that
// limit and a write past it would fail half-way.
IoError check_file_size_limit(const OpenedFile& destination, std::uint64_t block_end);

}  // namespace kelvaro
