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
//
// A loop device reads its bytes from a file, which other loop devices may
// read as well, each from an offset and up to a size limit of its own:
// those are other ways onto the same bytes, and a claim on one does not
// keep the others free. So where the destination is a loop device, or a
// partition of one, every other loop device that sysfs shows attached is
// asked what file it reads, and one over the same file whose bytes there
// the landing reaches is claimed too, in the same way, with the landing
// taken to its own offsets. Only loop devices are listed, and only for a
// destination that is one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/footprint.h"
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

// Claims `landing` of the block device `disk` for the run: `whole`, the
// claim on all of it, where that could be had (invalid, with errno saying
// why, where not); else each partition the landing overlaps. What of it
// is in use is added to `in_use`, in the device's own offsets.
IoError claim_device(dev_t disk, UniqueFd whole, ByteRange landing, DeviceClaims& claims,
                     std::vector<PartInUse>& in_use) {
  if (whole.valid()) {
    claims.hold(std::move(whole));
    return {};
  }
  if (errno != EBUSY) return last_errno();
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
  in_use.insert(in_use.end(), held.begin(), held.end());
  return {};
}

// The bytes `range` of a device whose byte 0 lies at `from` in a file, as
// bytes of a device that has `length` bytes from `to` on in the file: the
// part that lies in both.
ByteRange carried(ByteRange range, std::uint64_t from, std::uint64_t to, std::uint64_t length) {
  const ByteRange there =
      intersection({saturating_add(range.begin, from), saturating_add(range.end, from)},
                   {to, saturating_add(to, length)});
  if (there.empty()) return {};
  return {there.begin - to, there.end - to};
}

// A loop device, and where a device's byte 0 lies in it.
struct OnLoop {
  dev_t loop = 0;
  std::uint64_t start = 0;
};

// The loop device that the block device `device` is, or is a partition
// of; nothing for any other device, which sysfs tells without opening
// anything.
std::optional<OnLoop> loop_of(dev_t device) {
  const std::string dir = block_dir(device);
  if (exists(dir + "/loop")) return OnLoop{device, 0};
  if (!exists(dir + "/partition")) return std::nullopt;
  const std::optional<dev_t> disk = device_in(dir + "/../dev");
  if (!disk || !exists(block_dir(*disk) + "/loop")) return std::nullopt;
  const std::optional<std::uint64_t> start = number_in(dir + "/start");
  if (!start || *start > UINT64_MAX / 512) return std::nullopt;
  return OnLoop{*disk, *start * 512};
}

// Claims, as claim_device does the destination, the other loop devices
// that read the bytes of `landing` of the loop device `device` (or a
// partition of one) from the same file; what of them is in use is added to
// `in_use`, in the destination's offsets. One that cannot be opened or
// asked is left, as a destination that cannot be claimed for a reason
// other than being held is.
void claim_same_file(const OpenedFile& device, ByteRange landing, DeviceClaims& claims,
                     std::vector<PartInUse>& in_use) {
  const std::optional<OnLoop> on = loop_of(static_cast<dev_t>(device.special_device));
  if (!on) return;
  const std::optional<loop_info64> own = loop_status(device.fd.get());
  if (!own || own->lo_offset > UINT64_MAX - on->start) return;
  // Where the destination's byte 0 lies in the file.
  const std::uint64_t base = own->lo_offset + on->start;
  if (landing.end > UINT64_MAX - base) return;
  const ByteRange in_file{base + landing.begin, base + landing.end};
  const std::optional<std::vector<std::string>> loops = entries_of("/sys/block");
  if (!loops) return;
  for (const std::string& name : *loops) {
    if (name.rfind("loop", 0) != 0 || !exists("/sys/block/" + name + "/loop")) continue;
    const std::optional<dev_t> loop = device_in("/sys/block/" + name + "/dev");
    if (!loop || *loop == on->loop) continue;
    const std::optional<loop_info64> info = loop_status(open_device(*loop, O_RDONLY).get());
    if (!info || info->lo_device != own->lo_device || info->lo_inode != own->lo_inode) continue;
    // A size limit of 0 reads on to the file's end.
    const std::uint64_t limit = info->lo_sizelimit != 0 ? info->lo_sizelimit : UINT64_MAX;
    const ByteRange reached =
        intersection(in_file, {info->lo_offset, saturating_add(info->lo_offset, limit)});
    if (reached.empty()) continue;
    std::vector<PartInUse> held;
    if (claim_device(*loop, open_device(*loop, claiming),
                     {reached.begin - info->lo_offset, reached.end - info->lo_offset}, claims,
                     held)) {
      continue;
    }
    const std::string node = node_of(*loop).value_or("/dev/" + name);
    for (const PartInUse& one : held) {
      if (one.kind == PartInUse::Kind::partition) {
        in_use.push_back(part(PartInUse::Kind::same_file, one.name,
                              carried(one.range, info->lo_offset, base, device.length)));
      } else {
        // Held as a whole, or where its partitions lie is not told: all it
        // reads of the destination is in use.
        in_use.push_back(part(PartInUse::Kind::same_file, node,
                              carried({0, limit}, info->lo_offset, base, device.length)));
      }
    }
  }
}

}  // namespace

IoError claim_landing(const OpenedFile& device, ByteRange landing, DeviceClaims& claims,
                      std::vector<PartInUse>& in_use) {
  in_use.clear();
  if (device.kind != FileKind::block_device) return {};
  if (IoError error = claim_device(static_cast<dev_t>(device.special_device), claim_of(device),
                                   landing, claims, in_use);
      error || !in_use.empty()) {
    return error;
  }
  claim_same_file(device, landing, claims, in_use);
  return {};
}

}  // namespace kelvaro
