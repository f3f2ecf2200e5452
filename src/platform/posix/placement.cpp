// POSIX shows nothing of where a device's bytes lie: a device may be any
// other device's or file's bytes, so every footprint stops short at the
// file itself, and a copy that involves a device goes through a temporary
// file unless both sides are one device.
#include "platform/placement.h"

namespace kelvaro::copy {

Footprint footprint_of(const OpenedFile& file) {
  Footprint footprint;
  Containment self;
  self.linear = true;
  if (file.regular()) {
    self.holder = {Holder::Kind::file, file.identity.device, file.identity.file, {}};
  } else {
    self.holder = {Holder::Kind::device, file.special_device, 0, {}};
    self.raw = true;
  }
  footprint.holders.push_back(self);
  footprint.complete = false;
  return footprint;
}

}  // namespace kelvaro::copy
