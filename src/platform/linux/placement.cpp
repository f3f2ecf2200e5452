// Where a file's bytes lie, as Linux shows it: sysfs for partitions,
// stacked devices and disks, the loop driver itself for what a loop device
// reads from, /proc/self/mountinfo and btrfs for the devices a file
// system lies on. Every lookup that fails leaves the footprint incomplete,
// never shorter.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/file_systems.h"
#include "platform/linux/sysfs.h"
#include "platform/placement.h"

namespace kelvaro {
namespace {

using namespace linux_layer;

// Devices stack no deeper than this; a footprint holds no more holders.
constexpr int max_depth = 16;
constexpr std::size_t max_holders = 64;

// The loop driver's fixed major number.
constexpr unsigned loop_major = 7;

// How the file as opened reaches its own bytes: all of them, in order;
// `raw` for a device. Each link down from it is a Containment whose holder
// Walk::add fills in.
Containment whole(bool raw) {
  Containment link;
  link.linear = true;
  link.raw = raw;
  return link;
}

// The link one step further down, into a holder where the bytes begin at
// `start`, and of which at most `size` bytes belong to the one above.
Containment shifted(Containment link, std::uint64_t start, std::optional<std::uint64_t> size) {
  link.offset = saturating_add(link.offset, start);
  const std::uint64_t limit = size ? *size : UINT64_MAX;
  link.bounds = {saturating_add(start, std::min(link.bounds.begin, limit)),
                 saturating_add(start, std::min(link.bounds.end, limit))};
  return link;
}

// The link to storage whose bytes hold the side's in no order known here.
Containment scattered(Containment link) {
  link.linear = false;
  link.offset = 0;
  link.bounds = {0, UINT64_MAX};
  return link;
}

// The same link, leading on from holder `index`.
Containment from_holder(Containment link, std::size_t index) {
  link.parent = index;
  return link;
}

// A loop device's backing file, opened by the path the loop driver shows
// in sysfs, where that is still the file the device reads (its identity
// is the one the driver gives).
UniqueFd open_backing_file(dev_t loop_device, const loop_info64& info) {
  std::optional<std::string> path = first_line(block_dir(loop_device) + "/loop/backing_file");
  if (!path || path->empty()) return UniqueFd();
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_dev) != info.lo_device ||
      static_cast<std::uint64_t>(st.st_ino) != info.lo_inode) {
    return UniqueFd();
  }
  return fd;
}

class Walk {
 public:
  explicit Walk(Footprint& footprint) : footprint_(footprint) {}

  // Adds the block device `device` and what it lies on. `disk_fd`, when
  // valid, is open on the device or one of its partitions, so that it
  // answers the loop driver's questions about the device's disk.
  void device(dev_t device, const Containment& link, int disk_fd, int depth);
  // Adds the devices a file system lies on, where its file at holder
  // `file_index`, with st_dev `device`, keeps its bytes; `fd_on_it`, when
  // valid, is open on a file of it.
  void file_system(dev_t device, Layout layout, int fd_on_it, std::size_t file_index, int depth);
  std::optional<std::size_t> file(dev_t device, ino_t inode, const Containment& link);
  void incomplete() { footprint_.complete = false; }

 private:
  std::optional<std::size_t> add(Holder holder, Containment link);
  void loop(dev_t device, const loop_info64& info, const Containment& link, int depth, bool shown);
  void loop_without_sysfs(dev_t device, int disk_fd, const Containment& link, int depth);
  void btrfs_devices(int fd_on_it, const Containment& link, int depth);

  Footprint& footprint_;
};

std::optional<std::size_t> Walk::add(Holder holder, Containment link) {
  if (footprint_.holders.size() >= max_holders) {
    incomplete();
    return std::nullopt;
  }
  link.holder = std::move(holder);
  footprint_.holders.push_back(std::move(link));
  return footprint_.holders.size() - 1;
}

std::optional<std::size_t> Walk::file(dev_t device, ino_t inode, const Containment& link) {
  return add({Holder::Kind::file, static_cast<std::uint64_t>(device),
              static_cast<std::uint64_t>(inode), {}},
             link);
}

void Walk::device(dev_t device, const Containment& reached, int disk_fd, int depth) {
  const std::optional<std::size_t> index =
      depth > max_depth ? std::nullopt
                        : add({Holder::Kind::device, static_cast<std::uint64_t>(device), 0, {}},
                              reached);
  if (!index) {
    incomplete();
    return;
  }
  const Containment link = from_holder(reached, *index);
  if (!sysfs_shows(device)) {
    loop_without_sysfs(device, disk_fd, link, depth);
    return;
  }
  const std::string dir = block_dir(device);
  if (exists(dir + "/partition")) {
    const std::optional<std::uint64_t> start = number_in(dir + "/start");
    const std::optional<std::uint64_t> sectors = number_in(dir + "/size");
    const std::optional<dev_t> disk = device_in(dir + "/../dev");
    if (!start || !disk || *start > UINT64_MAX / 512) {
      incomplete();
      return;
    }
    std::optional<std::uint64_t> size;
    if (sectors && *sectors <= UINT64_MAX / 512) size = *sectors * 512;
    // A partition's descriptor answers for its disk.
    this->device(*disk, shifted(link, *start * 512, size), disk_fd, depth + 1);
    return;
  }
  if (exists(dir + "/loop")) {
    UniqueFd opened;
    std::optional<loop_info64> info = loop_status(disk_fd);
    if (!info) {
      opened = open_device(device, O_RDONLY);
      info = loop_status(opened.get());
    }
    if (!info) {
      incomplete();
      return;
    }
    loop(device, *info, link, depth, true);
    return;
  }
  const std::optional<std::vector<std::string>> slaves = entries_of(dir + "/slaves");
  if (!slaves) {
    incomplete();
    return;
  }
  if (!slaves->empty()) {
    // Device mapper, RAID and the like: the bytes lie anywhere on these.
    for (const std::string& slave : *slaves) {
      const std::optional<dev_t> below = device_in(dir + "/slaves/" + slave + "/dev");
      if (!below) {
        incomplete();
        continue;
      }
      this->device(*below, scattered(link), -1, depth + 1);
    }
    return;
  }
  // A disk at the bottom: hardware (it has a device behind it) or memory.
  // Anything else, such as a network block device, serves bytes from who
  // knows where.
  const std::optional<std::string> name = uevent_value(device, "DEVNAME");
  const bool in_memory =
      name && (name->rfind("zram", 0) == 0 || name->rfind("ram", 0) == 0 ||
               name->rfind("pmem", 0) == 0 || name->rfind("nullb", 0) == 0);
  if (!exists(dir + "/device") && !in_memory) {
    incomplete();
    return;
  }
  // Other paths to the same disk (multipath) share its world-wide name.
  for (const char* attribute : {"/wwid", "/device/wwid"}) {
    if (std::optional<std::string> wwid = first_line(dir + attribute); wwid && !wwid->empty()) {
      add({Holder::Kind::medium, 0, 0, *wwid}, from_holder(reached, *index));
      break;
    }
  }
}

// `shown`: sysfs shows the device, and so the path of its backing file.
void Walk::loop(dev_t device, const loop_info64& info, const Containment& link, int depth, bool shown) {
  std::optional<std::uint64_t> size;
  if (info.lo_sizelimit != 0) size = info.lo_sizelimit;
  const Containment below = shifted(link, info.lo_offset, size);
  if (info.lo_rdevice != 0) {
    this->device(static_cast<dev_t>(info.lo_rdevice), below, -1, depth + 1);
    return;
  }
  const auto backing_device = static_cast<dev_t>(info.lo_device);
  const std::optional<std::size_t> index =
      file(backing_device, static_cast<ino_t>(info.lo_inode), below);
  if (!index) return;
  // The file system the backing file lies on, told by the file itself;
  // by its device number where it cannot be opened (btrfs gives each
  // subvolume a number of its own, which mountinfo does not show).
  const UniqueFd backing = shown ? open_backing_file(device, info) : UniqueFd();
  if (backing.valid()) {
    struct statfs fs {};
    if (::fstatfs(backing.get(), &fs) != 0) {
      incomplete();
      return;
    }
    file_system(backing_device, file_system_with_magic(static_cast<std::uint64_t>(fs.f_type)).layout,
                backing.get(), *index, depth + 1);
    return;
  }
  const std::optional<Mount> mount = mount_of(backing_device);
  if (!mount) {
    incomplete();
    return;
  }
  file_system(backing_device, file_system_named(mount->type).layout, -1, *index, depth + 1);
}

// Without sysfs, a loop device still answers for itself: a descriptor
// whose device number is the loop driver's for the number the device
// gives is the whole loop device; any other (a partition of one) lies
// somewhere in the backing file, where exactly is not told.
void Walk::loop_without_sysfs(dev_t device, int disk_fd, const Containment& link, int depth) {
  const std::optional<loop_info64> info = loop_status(disk_fd);
  if (!info) {
    incomplete();
    return;
  }
  if (major(device) == loop_major && minor(device) == info->lo_number) {
    loop(device, *info, link, depth, false);
    return;
  }
  incomplete();
  if (info->lo_rdevice == 0) {
    file(static_cast<dev_t>(info->lo_device), static_cast<ino_t>(info->lo_inode),
         shifted(scattered(link), info->lo_offset, std::nullopt));
  }
}

void Walk::file_system(dev_t device, Layout layout, int fd_on_it, std::size_t file_index,
                       int depth) {
  // A file's bytes lie in its own blocks: anywhere on the file system's
  // devices, but never in another file's.
  Containment confined;
  confined.linear = false;
  confined.raw = false;
  confined.distinct_files = layout != Layout::unknown;
  confined.parent = file_index;
  switch (layout) {
    case Layout::in_memory: return;
    case Layout::on_device: this->device(device, confined, -1, depth); return;
    case Layout::on_btrfs: btrfs_devices(fd_on_it, confined, depth); return;
    case Layout::unknown: incomplete(); return;
  }
}

void Walk::btrfs_devices(int fd_on_it, const Containment& link, int depth) {
  btrfs_ioctl_fs_info_args info{};
  if (fd_on_it < 0 || ::ioctl(fd_on_it, BTRFS_IOC_FS_INFO, &info) != 0) {
    incomplete();
    return;
  }
  char fsid[40];
  const unsigned char* id = info.fsid;
  std::snprintf(fsid, sizeof fsid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                id[12], id[13], id[14], id[15]);
  const std::string dir = std::string("/sys/fs/btrfs/") + fsid + "/devices";
  const std::optional<std::vector<std::string>> devices = entries_of(dir);
  if (!devices || devices->size() != info.num_devices) {
    incomplete();
    return;
  }
  for (const std::string& name : *devices) {
    const std::optional<dev_t> below = device_in(dir + "/" + name + "/dev");
    if (!below) {
      incomplete();
      continue;
    }
    this->device(*below, link, -1, depth + 1);
  }
}

}  // namespace

Footprint footprint_of(const OpenedFile& file) {
  Footprint footprint;
  Walk walk(footprint);
  switch (file.kind) {
    case FileKind::regular: {
      const Containment top = whole(false);
      const auto device = static_cast<dev_t>(file.identity.device);
      const std::optional<std::size_t> index =
          walk.file(device, static_cast<ino_t>(file.identity.file), top);
      Layout layout = file_system_with_magic(file.file_system.type).layout;
      if (file.file_system.type == 0) {
        const std::optional<Mount> mount = mount_of(device);
        layout = mount ? file_system_named(mount->type).layout : Layout::unknown;
      }
      if (index) walk.file_system(device, layout, file.fd.get(), *index, 0);
      break;
    }
    case FileKind::block_device:
      walk.device(static_cast<dev_t>(file.special_device), whole(true), file.fd.get(), 0);
      break;
    case FileKind::character_device: {
      // A character device holds its own bytes, but for flash (MTD, UBI),
      // whose bytes a block device may show as well.
      footprint.holders.push_back(
          {{Holder::Kind::device, file.special_device, 0, {}},
           true,
           0,
           {0, UINT64_MAX},
           true,
           false});
      char link[256];
      const std::string subsystem =
          "/sys/dev/char/" + device_text(static_cast<dev_t>(file.special_device)) + "/subsystem";
      const ssize_t size = ::readlink(subsystem.c_str(), link, sizeof link - 1);
      const std::string_view target(link, size > 0 ? static_cast<std::size_t>(size) : 0);
      const std::string_view name = target.substr(std::min(target.size(), target.rfind('/') + 1));
      if (size <= 0 || name == "mtd" || name == "ubi") footprint.complete = false;
      break;
    }
    case FileKind::other:
      footprint.complete = false;
      break;
  }
  return footprint;
}

}  // namespace kelvaro
