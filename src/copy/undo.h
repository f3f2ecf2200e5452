// What the engine asks, before it writes, of the part of the tool that
// makes a failed run undoable (src/undo/): the engine declares it, so that
// it never includes the undo's own headers; the caller lends one.
#pragma once

#include <functional>

#include "platform/byte_range.h"
#include "platform/io_error.h"

namespace kelvaro {

class Undo {
 public:
  // Asked between the steps of a long operation; true stops it there.
  using StopCheck = std::function<bool()>;

  virtual ~Undo() = default;

  // Looks at where the block lands, before anything there changes. An
  // error means the destination cannot be relied on (bytes written to it
  // earlier did not reach it), and the run stops.
  virtual IoError examine(ByteRange landing) = 0;
  // Before the first write to the landing, sharing included: keeps what it
  // holds, now or as the methods write (keep_before_write); `shared` is the
  // part of the landing that the copy will share with the source instead
  // of writing. Never fails the run: what could not be kept, a failed run
  // says. `should_stop` may be asked from several threads at once; the
  // engine writes nothing once it has said stop.
  virtual void keep(ByteRange landing, ByteRange shared, const StopCheck& should_stop) = 0;
  // Called by every method just before it writes `range` of the
  // destination (sharing, punching and zeroing included), from any thread
  // of this process: keeps the old bytes there that are not kept yet.
  // Ranges written at once do not overlap.
  virtual void keep_before_write(ByteRange range) = 0;
  // Whether keep_before_write() keeps in this process's memory: the
  // methods then write from this process alone, never from worker
  // processes, whose memory goes with them.
  virtual bool keeps_in_this_process() const = 0;
  // Reserves `range`, which the copy will fill with data; ranges come in
  // increasing order. Where the file system cannot reserve, nothing
  // happens and nothing fails. A stop between two steps ends it early,
  // without an error.
  virtual IoError reserve(ByteRange range, const StopCheck& should_stop) = 0;
};

}  // namespace kelvaro
