// What Linux shows of block devices and mounts, read from sysfs and
// /proc/self/mountinfo, and what the loop driver says of a loop device:
// for the layer's files alone.
#pragma once

#include <linux/loop.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace kelvaro::linux_layer {

// Attribute files in sysfs are a page at most; mountinfo may be longer.
inline constexpr std::size_t max_attribute_size = 4096;

// The whole text of a file, or nothing where it cannot be read or is
// `limit` bytes or longer.
std::optional<std::string> text_of(const std::string& path,
                                   std::size_t limit = max_attribute_size);
std::optional<std::string> first_line(const std::string& path);
bool exists(const std::string& path);
// The decimal number a file holds on its first line.
std::optional<std::uint64_t> number_in(const std::string& path);
// "major:minor".
std::string device_text(dev_t device);
// The device number a file holds as "major:minor".
std::optional<dev_t> device_in(const std::string& path);
// /sys/dev/block/major:minor.
std::string block_dir(dev_t device);
// Whether sysfs is there and shows this block device: where it is not
// mounted, every attribute would seem absent and every device plain.
bool sysfs_shows(dev_t device);
// The entries of a directory, but "." and ".."; nothing when it cannot be
// read.
std::optional<std::vector<std::string>> entries_of(const std::string& path);
// A value of the device's uevent file, such as its DEVNAME.
std::optional<std::string> uevent_value(dev_t device, std::string_view key);
// The path of the device's node in /dev, by the name the kernel gives it.
std::optional<std::string> node_of(dev_t device);
// Opens the node of block device `device` with `flags` (O_RDONLY and
// more), checking that it is that device; invalid when it cannot, with
// errno saying why.
UniqueFd open_device(dev_t device, int flags);
// What the loop driver says of the loop device that `fd` is open on, or
// on a partition of: the file it reads, from which offset and up to which
// size. Nothing where it is no attached loop device.
std::optional<loop_info64> loop_status(int fd);

struct Mount {
  std::string type;
  std::string point;
};

// The mount of the file system whose files have st_dev `device`, from
// /proc/self/mountinfo.
std::optional<Mount> mount_of(dev_t device);
// Whether the mount table shows a file system mounted from the block
// device `device`: one whose files have it as st_dev, or whose source
// names its node (btrfs gives its files device numbers of its own).
bool mounted_from(dev_t device);

}  // namespace kelvaro::linux_layer
