// Where the system shows that a file's bytes lie (see footprint.h).
#pragma once

#include "platform/footprint.h"
#include "platform/files.h"

namespace kelvaro {

// The footprint of an open device, or of a regular file that is copied to
// or from one, as far as the system shows it.
Footprint footprint_of(const OpenedFile& file);

}  // namespace kelvaro
