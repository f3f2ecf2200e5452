// Where a file's bytes lie, on Windows: the tool opens regular files only
// (disks and volumes are refused), and a regular file's bytes lie in the
// file itself, in order. Two files of a local volume that tells them
// apart by their ids share no byte; elsewhere the footprint stops short.
#include "platform/placement.h"

namespace kelvaro {

Footprint footprint_of(const OpenedFile& file) {
  if (file.regular()) {
    // A 128-bit id folded into the holder's 64 bits: two files that fold
    // alike count as one, which orders the copy as for one file and so
    // stays exact.
    return footprint_of_itself({Holder::Kind::file, file.identity.device,
                                file.identity.file ^ file.identity.file_high, {}},
                               false, file.file_system.unique_identities);
  }
  return footprint_of_itself({Holder::Kind::device, file.special_device, 0, {}}, true, false);
}

}  // namespace kelvaro
