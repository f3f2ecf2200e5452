// The undo of one run: the space reserved for the block and the old bytes
// of its landing, kept as the engine writes (copy/undo.h), and after a
// failure, everything given and put back in the order that keeps the
// promise: the space and the length first, then the old bytes.
#pragma once

#include <cstdint>

#include "copy/undo.h"
#include "old_bytes.h"
#include "platform/files.h"
#include "reservation.h"
#include "undo_step.h"

namespace kelvaro {

// What undoing a failed run did and could not do.
struct Undone {
  RollbackResult rollback;
  PutBack put_back;
};

class DestinationUndo final : public Undo {
 public:
  // `destination` must outlive this; `original_length` is its length
  // before the run.
  DestinationUndo(const OpenedFile& destination, std::uint64_t original_length)
      : reservation_(destination, original_length),
        old_bytes_(destination, original_length),
        destination_(destination),
        original_length_(original_length) {}
  DestinationUndo(const DestinationUndo&) = delete;
  DestinationUndo& operator=(const DestinationUndo&) = delete;

  IoError examine(ByteRange landing) override;
  void keep(ByteRange landing, ByteRange shared, const StopCheck& should_stop) override;
  void keep_before_write(ByteRange range) override { old_bytes_.keep_before_write(range); }
  bool keeps_in_this_process() const override { return old_bytes_.keeps_as_written(); }
  IoError reserve(ByteRange range, const StopCheck& should_stop) override;

  // After a failed run in which `touched` is all the run may have written:
  // gives back the space the run took and sets the length back
  // (Reservation::roll_back), then puts back the old bytes
  // (OldBytes::put_back). `steps` is told of each step as it begins.
  Undone roll_back(ByteRange touched, const UndoSteps& steps = {});

 private:
  Reservation reservation_;
  OldBytes old_bytes_;
  const OpenedFile& destination_;
  const std::uint64_t original_length_;
};

}  // namespace kelvaro
