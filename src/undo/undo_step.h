// The steps of undoing a failed run, each told as it begins, so that the
// progress line names what the run is doing.
#pragma once

#include <functional>

namespace kelvaro {

enum class UndoStep {
  // Punching out the holes the run filled, or freeing what it reserved
  // past the destination's end.
  giving_back_space,
  setting_length_back,  // the run grew the destination: its old length again
  putting_back,         // the kept old bytes written back (a device flushed)
};

// Told of each step as it begins; may be empty.
using UndoSteps = std::function<void(UndoStep)>;

}  // namespace kelvaro
