// Where a file's bytes really lie, for telling whether two files' ranges
// can overlap: a partition's bytes are its disk's from the partition's
// start on, and a loop device's are its backing file's from its offset on.
// Internal to the engine.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "file_io.h"

namespace kelvaro::copy {

struct Placement {
  // The file that holds the bytes (st_dev and st_ino), or, for a device
  // that is no partition and no loop device, the device itself (st_rdev).
  dev_t device = 0;
  ino_t inode = 0;
  dev_t special_device = 0;
  // The holding file's file system (statfs f_type).
  long file_system = 0;
  // Where the opened file's first byte lies in that holder.
  std::uint64_t offset = 0;
  // False for a device stacked on others (device mapper, RAID), whose
  // bytes could lie anywhere on them.
  bool known = true;

  bool same_holder(const Placement& other) const {
    return special_device != 0 ? special_device == other.special_device
                               : other.special_device == 0 && device == other.device &&
                                     inode == other.inode;
  }
};

Placement placement_of(const OpenedFile& file);

}  // namespace kelvaro::copy
