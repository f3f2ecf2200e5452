// Where a file's bytes really lie: the terms in which each system's layer
// shows it (platform/placement.h) and the engine relates a copy's two
// ranges (copy/placement.h). A regular file's bytes lie in its own blocks
// on its file system's devices; a partition's in its disk, from the
// partition's start on; a loop device's in its backing file, from its
// offset on; a device mapper or RAID device's somewhere on the devices
// below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_range.h"

namespace kelvaro {

// Something that holds bytes: a file, by its identity; a device, by its
// number; or a storage medium that several devices may reach (the paths
// of a multipath disk), by its world-wide name.
struct Holder {
  enum class Kind { file, device, medium };
  Kind kind = Kind::file;
  std::uint64_t device = 0;  // a file's st_dev, or the device's number
  std::uint64_t inode = 0;   // a file's st_ino
  std::string name;          // a medium's world-wide name

  friend bool operator==(const Holder&, const Holder&) = default;
};

// How one side's bytes lie in one holder.
struct Containment {
  Holder holder;
  // Byte k of the side is byte `offset + k` of the holder. Otherwise its
  // bytes lie somewhere in `bounds`, in an order only a file system or a
  // device mapper knows.
  bool linear = false;
  std::uint64_t offset = 0;
  ByteRange bounds{0, UINT64_MAX};
  // The side reaches this device as raw storage. Otherwise its bytes are
  // confined to one file of a file system on the device, whose other files'
  // blocks they never share...
  bool raw = false;
  // ...provided that file system tells its files apart by their identity.
  bool distinct_files = false;
  // The holder (an index into the footprint's holders) through which the
  // side reaches this one; none for the file as opened.
  std::size_t parent = SIZE_MAX;
};

// Everything that holds one side's bytes, from the file as opened down to
// the storage at the bottom.
struct Footprint {
  std::vector<Containment> holders;
  // Every link was followed down to storage that holds its own bytes. A
  // link that could not be followed (a device whose kind the system does
  // not show, a lookup that failed, a network or overlay file system, an
  // unknown driver) leaves the rest unknown.
  bool complete = true;
};

// The footprint of a side whose bytes lie in order in `holder` itself, as
// far as a system shows: `raw` for a device; `complete` where nothing
// else can hold them.
inline Footprint footprint_of_itself(const Holder& holder, bool raw, bool complete) {
  Containment self;
  self.holder = holder;
  self.linear = true;
  self.raw = raw;
  return Footprint{{self}, complete};
}

// How the two ranges of a copy relate.
struct Relation {
  enum class Kind {
    apart,       // proven to share no byte of storage
    same_space,  // both lie in order in one holder, at the positions below
    unknown,     // they may share storage, in an order that cannot be told
  };
  Kind kind = Kind::unknown;
  // For same_space: where the first byte of each range lies in the holder.
  std::uint64_t source_position = 0;
  std::uint64_t destination_position = 0;
  // For unknown: a holder may hold bytes of both, as opposed to a footprint
  // that stops short and shows nothing in common.
  bool shares_storage = false;
};

// a + b, or the largest offset where that would not fit: a position
// shifted past the end of every holder stays past it.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace kelvaro
