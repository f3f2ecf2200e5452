#include "placement.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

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

// Follows a block device down to where its bytes lie, adding to
// `placement.offset` on the way.
void place_device(dev_t device, Placement& placement) {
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
      continue;
    }
    if (const std::optional<std::string> backing = first_line(dir + "/loop/backing_file")) {
      const std::optional<std::uint64_t> offset = number_in(dir + "/loop/offset");
      struct stat st {};
      if (!offset || ::stat(backing->c_str(), &st) != 0) break;
      placement.offset += *offset;
      if (S_ISBLK(st.st_mode)) {
        device = st.st_rdev;
        continue;
      }
      struct statfs fs {};
      placement.device = st.st_dev;
      placement.inode = st.st_ino;
      placement.special_device = 0;
      placement.file_system =
          ::statfs(backing->c_str(), &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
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
  if (file.kind == FileKind::block_device) place_device(file.special_device, placement);
  return placement;
}

}  // namespace kelvaro::copy
