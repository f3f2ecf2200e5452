// POSIX shows nothing of where a device's bytes lie: a device may be any
// other device's or file's bytes, so every footprint stops short at the
// file itself, and a copy that involves a device goes through a temporary
// file unless both sides are one device.
#include "platform/placement.h"

namespace kelvaro {

Footprint footprint_of(const OpenedFile& file) {
  if (file.regular()) {
    return footprint_of_itself({Holder::Kind::file, file.identity.device, file.identity.file, {}},
                               false, false);
  }
  return footprint_of_itself({Holder::Kind::device, file.special_device, 0, {}}, true, false);
}

}  // namespace kelvaro
