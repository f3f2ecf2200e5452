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

// Opens `path` exclusively where it names the block device `device`;
// invalid where it does not, with errno ENODEV, or cannot be opened so.
UniqueFd claim_at(const char* path, std::uint64_t device) {
  UniqueFd fd(::open(path, claiming | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_rdev) == device) {
    return fd;
  }
  errno = ENODEV;
  return UniqueFd();
}

// A claim on the device the open descriptor `file` is open on, whatever
// its name names by now: through /proc; where /proc is not mounted, by the
// name the user gave, then by the kernel's name for it. Invalid with errno
// EBUSY where the device is held.
UniqueFd claim_of(const OpenedFile& file) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd.get());
  for (const char* name : {static_cast<const char*>(path), file.path}) {
    UniqueFd fd = claim_at(name, file.special_device);
    if (fd.valid() || errno == EBUSY) return fd;
  }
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

// Whether the mount table, sysfs's holders or the list of swap areas show
// what holds the device `device`: for a disk whose partitions are all
// held, where the claims cannot tell the disk's own holder from theirs.
bool shown_held(dev_t device) {
  if (mounted_from(device)) return true;
  const std::optional<std::vector<std::string>> holders = entries_of(block_dir(device) + "/holders");
  if (holders && !holders->empty()) return true;
  const std::optional<std::string> swaps = text_of("/proc/swaps", std::size_t{1} << 20);
  if (!swaps) return false;
  for (std::size_t at = swaps->find('\n'); at != std::string::npos && at + 1 < swaps->size();) {
    const std::size_t end = std::min(swaps->find('\n', at + 1), swaps->size());
    const std::string line = swaps->substr(at + 1, end - at - 1);
    at = end < swaps->size() ? end : std::string::npos;
    const std::string path = line.substr(0, line.find_first_of(" \t"));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) return true;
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
  // None could be claimed: the disk is held as a whole, or each partition
  // is held on its own. The kernel lets no partition be claimed while the
  // disk is held, nor the disk while a partition is, so a partition shown
  // held says that the disk is not; a disk without partitions is held
  // itself.
  if (!one_claimed &&
      (shown_held(disk) || std::none_of(partitions->begin(), partitions->end(),
                                        [](const Partition& p) { return shown_held(p.device); }))) {
    in_use.push_back(part(PartInUse::Kind::device));
    return {};
  }
  in_use = std::move(held);
  return {};
}

}  // namespace kelvaro
