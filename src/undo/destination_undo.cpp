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

Undone DestinationUndo::roll_back(ByteRange touched) {
  Undone undone;
  undone.rollback = reservation_.roll_back(touched);
  undone.put_back = old_bytes_.put_back(touched, undone.rollback.length_is_original,
                                        reservation_.proven_holes());
  return undone;
}

}  // namespace kelvaro
