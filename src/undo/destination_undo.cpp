#include "destination_undo.h"

namespace kelvaro {

IoError DestinationUndo::examine(ByteRange landing) { return reservation_.examine(landing); }

void DestinationUndo::keep(ByteRange landing, ByteRange shared, const StopCheck& should_stop) {
  // The reservation's walk of the destination's holes, where it made one,
  // is still true: nothing has been written since.
  old_bytes_.keep(landing, shared, should_stop, reservation_.seek_holes());
}

IoError DestinationUndo::reserve(ByteRange range, const StopCheck& should_stop) {
  return reservation_.reserve(range, should_stop);
}

Undone DestinationUndo::roll_back(ByteRange touched, const UndoSteps& steps) {
  Undone undone;
  undone.rollback = reservation_.roll_back(touched, steps);
  // Old bytes go back where the run may have written over kept ones: below
  // a file's old end, anywhere on a device.
  const ByteRange overwritten =
      destination_.regular() ? intersection(touched, {0, original_length_}) : touched;
  if (old_bytes_.keeping() == Keeping::kept && !overwritten.empty() && steps) {
    steps(UndoStep::putting_back);
  }
  undone.put_back = old_bytes_.put_back(touched, undone.rollback.length_is_original,
                                        reservation_.proven_holes());
  return undone;
}

}  // namespace kelvaro
