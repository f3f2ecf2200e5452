// The memory limits of the control groups a process runs in (a container's
// among them), which MemAvailable, the machine's own count, does not see:
// for the layer's files alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvaro::linux_layer {

// Where the groups are found: the process's list of its groups (the text
// of /proc/self/cgroup) and where each hierarchy is mounted.
struct GroupPaths {
  std::string membership = "/proc/self/cgroup";
  std::string unified_root = "/sys/fs/cgroup";          // cgroup v2
  std::string unified_beside_v1 = "/sys/fs/cgroup/unified";
  std::string memory_root = "/sys/fs/cgroup/memory";    // cgroup v1
};

// The least room left under the memory limit of the process's group and
// of each group above it, in either version: the limit, less what the
// group uses, plus its inactive page cache, which the kernel gives back
// before it counts the group out of memory. None where no group sets a
// limit or none can be read.
std::optional<std::uint64_t> room_under_group_limits(const GroupPaths& paths = {});

}  // namespace kelvaro::linux_layer
