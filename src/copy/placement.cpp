#include "placement.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kelvaro::copy {
namespace {

// A device stacks no deeper than this on partitions and loop devices.
constexpr int max_levels = 8;

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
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
  std::ifstream uevent(sysfs_dir(device) + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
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
        start && std::filesystem::exists(dir + "/partition")) {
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
    if (std::filesystem::exists(dir + "/loop")) {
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
    std::error_code error;
    if (std::filesystem::is_directory(dir + "/slaves", error) &&
        !std::filesystem::is_empty(dir + "/slaves", error)) {
      break;
    }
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
