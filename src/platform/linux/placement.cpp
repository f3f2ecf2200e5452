// Where a file's bytes lie, as Linux shows it: sysfs for partitions,
// stacked devices and disks, the loop driver itself for what a loop device
// reads from, /proc/self/mountinfo and btrfs for the devices a file
// system lies on. Every lookup that fails leaves the footprint incomplete,
// never shorter.
#include <dirent.h>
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
#include "platform/placement.h"

namespace kelvaro {
namespace {

// Devices stack no deeper than this; a footprint holds no more holders.
constexpr int max_depth = 16;
constexpr std::size_t max_holders = 64;

// The loop driver's fixed major number.
constexpr unsigned loop_major = 7;

// Attribute files in sysfs are a page at most; mountinfo may be longer.
constexpr std::size_t max_attribute_size = 4096;
constexpr std::size_t max_mountinfo_size = std::size_t{1} << 20;

std::optional<std::string> text_of(const std::string& path, std::size_t limit = max_attribute_size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() >= limit) return std::nullopt;
  }
}

std::optional<std::string> first_line(const std::string& path) {
  std::optional<std::string> text = text_of(path);
  if (!text) return std::nullopt;
  text->erase(std::min(text->find('\n'), text->size()));
  return text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> number_in(const std::string& path) {
  const std::optional<std::string> text = first_line(path);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

std::string device_text(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::optional<dev_t> device_in(const std::string& path) {
  const std::optional<std::string> text = first_line(path);
  unsigned device_major = 0;
  unsigned device_minor = 0;
  char rest = 0;
  if (!text ||
      std::sscanf(text->c_str(), "%u:%u%c", &device_major, &device_minor, &rest) != 2) {
    return std::nullopt;
  }
  return makedev(device_major, device_minor);
}

std::string block_dir(dev_t device) { return "/sys/dev/block/" + device_text(device); }

// Whether sysfs is there and shows this block device: where it is not
// mounted, every attribute would seem absent and every device plain.
bool sysfs_shows(dev_t device) {
  const std::optional<dev_t> shown = device_in(block_dir(device) + "/dev");
  return shown && *shown == device;
}

// The entries of a directory, but "." and ".."; nothing when it cannot be
// read.
std::optional<std::vector<std::string>> entries_of(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::optional<std::string> uevent_value(dev_t device, std::string_view key) {
  const std::optional<std::string> uevent = text_of(block_dir(device) + "/uevent");
  if (!uevent) return std::nullopt;
  for (std::size_t at = 0; at < uevent->size();) {
    const std::size_t end = std::min(uevent->find('\n', at), uevent->size());
    const std::string_view line(uevent->data() + at, end - at);
    at = end + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// Opens the node of block device `device` by the name the kernel gives it
// in /dev, checking that it is that device; invalid when it cannot.
UniqueFd open_device(dev_t device) {
  const std::optional<std::string> name = uevent_value(device, "DEVNAME");
  if (!name || name->empty()) return UniqueFd();
  UniqueFd fd(::open(("/dev/" + *name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
      st.st_rdev != device) {
    return UniqueFd();
  }
  return fd;
}

std::optional<loop_info64> loop_status(int fd) {
  loop_info64 info{};
  if (fd < 0 || ::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
  return info;
}

struct Mount {
  std::string type;
  std::string point;
};

// The mount of the file system whose files have st_dev `device`, from
// /proc/self/mountinfo.
std::optional<Mount> mount_of(dev_t device) {
  const std::optional<std::string> info = text_of("/proc/self/mountinfo", max_mountinfo_size);
  if (!info) return std::nullopt;
  const std::string wanted = device_text(device);
  for (std::size_t at = 0; at < info->size();) {
    const std::size_t end = std::min(info->find('\n', at), info->size());
    const std::string line = info->substr(at, end - at);
    at = end + 1;
    // "id parent major:minor root point options [tags] - type source ..."
    std::vector<std::string> fields;
    for (std::size_t from = 0; from < line.size();) {
      const std::size_t to = std::min(line.find(' ', from), line.size());
      fields.push_back(line.substr(from, to - from));
      from = to + 1;
    }
    if (fields.size() < 7 || fields[2] != wanted) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (dash == fields.end() || dash + 1 == fields.end()) return std::nullopt;
    // The mount point escapes spaces and other bytes as octal.
    std::string point;
    for (std::size_t i = 0; i < fields[4].size(); ++i) {
      if (fields[4][i] == '\\' && i + 3 < fields[4].size()) {
        point += static_cast<char>(std::strtol(fields[4].substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        point += fields[4][i];
      }
    }
    return Mount{*(dash + 1), point};
  }
  return std::nullopt;
}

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
      opened = open_device(device);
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
