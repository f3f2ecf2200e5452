// What of a block device is in use, as Linux's exclusive opens tell it. An
// exclusive open (O_EXCL) is the claim the kernel itself takes for a
// mount, a device mapper or RAID device, swap: it fails with EBUSY while
// anything else holds the device, and while it is held, nothing else can
// claim the device, nor, on a whole disk, any partition of it. So the tool
// asks by claiming, and keeps its claims for the run: nothing can be
// mounted where it writes meanwhile, which a look at a mount table could
// not promise. A whole disk cannot be claimed while a partition of it is
// held; its partitions are then claimed one by one, those the landing
// overlaps, and sysfs says where each lies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sysfs.h"
#include "platform/system_error.h"

namespace kelvaro {
namespace {

using namespace linux_layer;

constexpr int claiming = O_RDONLY | O_EXCL;

// A claim on the device the open descriptor `file` is open on, whatever
// its name names by now: through /proc, else by the kernel's name for it.
UniqueFd claim_of(const OpenedFile& file) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd.get());
  UniqueFd fd(::open(path, claiming | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.valid()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_rdev) == file.special_device) {
      return fd;
    }
    errno = ENODEV;
    return UniqueFd();
  }
  if (errno == EBUSY) return fd;
  return open_device(static_cast<dev_t>(file.special_device), claiming);
}

struct Partition {
  dev_t device = 0;
  ByteRange range;
};

// The partitions of the disk `disk` and where each lies in it; nothing
// where sysfs does not show them all.
std::optional<std::vector<Partition>> partitions_of(dev_t disk) {
  const std::string dir = block_dir(disk);
  const std::optional<std::vector<std::string>> entries = entries_of(dir);
  if (!entries) return std::nullopt;
  std::vector<Partition> partitions;
  for (const std::string& entry : *entries) {
    const std::string part = dir + "/" + entry;
    if (!exists(part + "/partition")) continue;
    const std::optional<std::uint64_t> start = number_in(part + "/start");
    const std::optional<std::uint64_t> sectors = number_in(part + "/size");
    const std::optional<dev_t> device = device_in(part + "/dev");
    if (!start || !sectors || !device || *start > UINT64_MAX / 512 ||
        *sectors > UINT64_MAX / 512 || *start * 512 > UINT64_MAX - *sectors * 512) {
      return std::nullopt;
    }
    partitions.push_back({*device, {*start * 512, *start * 512 + *sectors * 512}});
  }
  return partitions;
}

// Whether the disk `disk` itself is mounted, built on or swapped to, as the
// mount table, sysfs's holders and the list of swap areas show: for when
// its partitions are all held, where the claims cannot tell the disk's
// own holder from theirs.
bool held_itself(dev_t disk) {
  if (mount_of(disk)) return true;
  const std::optional<std::vector<std::string>> holders = entries_of(block_dir(disk) + "/holders");
  if (holders && !holders->empty()) return true;
  const std::optional<std::string> swaps = text_of("/proc/swaps", std::size_t{1} << 20);
  if (!swaps) return false;
  for (std::size_t at = swaps->find('\n'); at != std::string::npos && at + 1 < swaps->size();) {
    const std::size_t end = std::min(swaps->find('\n', at + 1), swaps->size());
    const std::string line = swaps->substr(at + 1, end - at - 1);
    at = end < swaps->size() ? end : std::string::npos;
    const std::string path = line.substr(0, line.find_first_of(" \t"));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == disk) return true;
  }
  return false;
}

PartInUse part(PartInUse::Kind kind, const std::string& name = "", ByteRange range = {}) {
  PartInUse in_use;
  in_use.kind = kind;
  in_use.name = name;
  in_use.range = range;
  return in_use;
}

}  // namespace

IoError claim_landing(const OpenedFile& device, ByteRange landing, DeviceClaims& claims,
                      std::vector<PartInUse>& in_use) {
  in_use.clear();
  if (device.kind != FileKind::block_device) return {};
  UniqueFd whole = claim_of(device);
  if (whole.valid()) {
    claims.hold(std::move(whole));
    return {};
  }
  if (errno != EBUSY) return last_errno();
  const auto disk = static_cast<dev_t>(device.special_device);
  if (!sysfs_shows(disk)) {
    in_use.push_back(part(PartInUse::Kind::device_or_partition));
    return {};
  }
  if (exists(block_dir(disk) + "/partition")) {
    in_use.push_back(part(PartInUse::Kind::device));
    return {};
  }
  const std::optional<std::vector<Partition>> partitions = partitions_of(disk);
  if (!partitions) {
    in_use.push_back(part(PartInUse::Kind::device_or_partition));
    return {};
  }
  // A partition that can be claimed shows that the disk is not held as a
  // whole: then only partitions are.
  bool one_claimed = false;
  std::vector<PartInUse> held;
  for (const Partition& partition : *partitions) {
    if (intersection(partition.range, landing).empty()) continue;
    const std::string name = node_of(partition.device).value_or("");
    UniqueFd claim = open_device(partition.device, claiming);
    if (claim.valid()) {
      claims.hold(std::move(claim));
      one_claimed = true;
    } else if (errno == EBUSY) {
      held.push_back(part(PartInUse::Kind::partition, name, partition.range));
    } else {
      // Not to be opened, it cannot be told free.
      in_use.push_back(part(PartInUse::Kind::device_or_partition));
      return {};
    }
  }
  for (const Partition& partition : *partitions) {
    if (one_claimed) break;
    if (!intersection(partition.range, landing).empty()) continue;
    // Let go at once: the landing does not reach it.
    one_claimed = open_device(partition.device, claiming).valid();
  }
  if (!one_claimed && held_itself(disk)) {
    in_use.push_back(part(PartInUse::Kind::device));
    return {};
  }
  in_use = std::move(held);
  return {};
}

}  // namespace kelvaro
