#include "placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kelvaro::copy {
namespace {

// A device stacks no deeper than this on partitions and loop devices.
constexpr int max_levels = 8;

// Attribute files in sysfs are a page at most; this holds any we read.
constexpr std::size_t max_attribute_size = 4096;

// The whole text of a small file, or nothing when it cannot be read.
std::optional<std::string> text_of(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string text(max_attribute_size, '\0');
  std::size_t got = 0;
  if (pread_full(fd.get(), text.data(), text.size(), 0, got)) return std::nullopt;
  text.resize(got);
  return text;
}

std::optional<std::string> first_line(const std::string& path) {
  std::optional<std::string> text = text_of(path);
  if (!text || text->empty()) return std::nullopt;
  text->erase(std::min(text->find('\n'), text->size()));
  return text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether `path` is a directory holding at least one entry.
bool has_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<std::uint64_t> number_in(const std::string& path) {
  const std::optional<std::string> text = first_line(path);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

std::string sysfs_dir(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// Opens the node of block device `device`, by the name the kernel gives it
// in /dev; invalid when there is none.
UniqueFd open_device(dev_t device) {
  const std::optional<std::string> uevent = text_of(sysfs_dir(device) + "/uevent");
  if (!uevent) return UniqueFd();
  for (std::size_t at = 0; at < uevent->size();) {
    const std::size_t end = std::min(uevent->find('\n', at), uevent->size());
    const std::string line = uevent->substr(at, end - at);
    at = end + 1;
    if (line.rfind("DEVNAME=", 0) != 0) continue;
    UniqueFd fd(::open(("/dev/" + line.substr(8)).c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) &&
        st.st_rdev == device) {
      return fd;
    }
  }
  return UniqueFd();
}

// Follows block device `device`, open as `fd` when that is valid, down to
// where its bytes lie, adding to `placement.offset` on the way.
void place_device(int fd, dev_t device, Placement& placement) {
  UniqueFd opened;
  for (int level = 0; level < max_levels; ++level) {
    const std::string dir = sysfs_dir(device);
    if (const std::optional<std::uint64_t> start = number_in(dir + "/start");
        start && exists(dir + "/partition")) {
      const std::optional<std::string> parent = first_line(dir + "/../dev");
      unsigned parent_major = 0;
      unsigned parent_minor = 0;
      if (!parent || std::sscanf(parent->c_str(), "%u:%u", &parent_major, &parent_minor) != 2) {
        break;
      }
      placement.offset += *start * 512;
      device = makedev(parent_major, parent_minor);
      opened = UniqueFd();
      fd = -1;
      continue;
    }
    if (exists(dir + "/loop")) {
      // The loop device itself says what it reads from; its backing file's
      // path in sysfs may name another file, or none once deleted.
      if (fd < 0) {
        opened = open_device(device);
        fd = opened.get();
      }
      loop_info64 info{};
      if (fd < 0 || ::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) break;
      placement.offset += info.lo_offset;
      if (info.lo_rdevice != 0) {
        device = static_cast<dev_t>(info.lo_rdevice);
        opened = UniqueFd();
        fd = -1;
        continue;
      }
      placement.device = static_cast<dev_t>(info.lo_device);
      placement.inode = static_cast<ino_t>(info.lo_inode);
      placement.special_device = 0;
      // Which file system holds it is not told: not known to be local.
      placement.file_system = 0;
      return;
    }
    if (has_entries(dir + "/slaves")) break;
    placement.special_device = device;
    return;
  }
  placement.known = false;
  placement.special_device = device;
}

}  // namespace

Placement placement_of(const OpenedFile& file) {
  Placement placement;
  placement.device = file.device;
  placement.inode = file.inode;
  placement.special_device = file.special_device;
  placement.file_system = file.file_system;
  if (file.kind == FileKind::block_device) {
    place_device(file.fd.get(), file.special_device, placement);
  }
  return placement;
}

}  // namespace kelvaro::copy
