// The room under a process's memory limits, from the control groups'
// files: memory.max, memory.current and memory.stat in version 2;
// memory.limit_in_bytes, memory.usage_in_bytes and memory.stat in
// version 1. Each group from the process's own up to the hierarchy's root
// is read, as a parent's limit holds its children too.
#include "memory_limits.h"

#include <algorithm>
#include <sstream>

#include "sysfs.h"

namespace kelvaro::linux_layer {
namespace {

// Version 1 shows "no limit" as the largest multiple of the page size.
constexpr std::uint64_t no_limit_from = std::uint64_t{1} << 62;

// The value of `key` in a memory.stat text.
std::optional<std::uint64_t> stat_value(const std::string& stat, const std::string& key) {
  std::istringstream lines(stat);
  std::string name;
  std::uint64_t value = 0;
  while (lines >> name >> value) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// The room in one group: none where it sets no limit or its files cannot
// be read.
std::optional<std::uint64_t> room_in(const std::string& dir, bool unified) {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> used;
  if (unified) {
    const std::optional<std::string> max = first_line(dir + "/memory.max");
    if (!max || *max == "max") return std::nullopt;
    limit = number_in(dir + "/memory.max");
    used = number_in(dir + "/memory.current");
  } else {
    limit = number_in(dir + "/memory.limit_in_bytes");
    used = number_in(dir + "/memory.usage_in_bytes");
  }
  if (!limit || !used || *limit >= no_limit_from) return std::nullopt;
  const std::string stat = text_of(dir + "/memory.stat", 64 * 1024).value_or("");
  const std::uint64_t inactive =
      stat_value(stat, unified ? "inactive_file" : "total_inactive_file").value_or(0);
  const std::uint64_t in_use = *used - std::min(*used, inactive);
  return *limit - std::min(*limit, in_use);
}

// The least room in `path` (a group's path, from its hierarchy's root)
// and every group above it.
std::optional<std::uint64_t> least_room(const std::string& root, std::string path,
                                        bool unified) {
  std::optional<std::uint64_t> least;
  for (;;) {
    if (const std::optional<std::uint64_t> room = room_in(root + path, unified)) {
      least = std::min(least.value_or(*room), *room);
    }
    if (path.empty() || path == "/") break;
    path.erase(path.find_last_of('/'));
  }
  return least;
}

}  // namespace

std::optional<std::uint64_t> room_under_group_limits(const GroupPaths& paths) {
  const std::optional<std::string> membership = text_of(paths.membership, 64 * 1024);
  if (!membership) return std::nullopt;
  std::optional<std::uint64_t> least;
  const auto take = [&least](std::optional<std::uint64_t> room) {
    if (room) least = std::min(least.value_or(*room), *room);
  };
  // Each line is "id:controllers:path"; version 2's has id 0 and no
  // controllers, version 1's memory line names "memory" among them.
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      // Beside version 1's hierarchies, version 2's is mounted apart.
      const std::string& root =
          exists(paths.unified_beside_v1) ? paths.unified_beside_v1 : paths.unified_root;
      take(least_room(root, path, true));
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "memory") take(least_room(paths.memory_root, path, false));
    }
  }
  return least;
}

}  // namespace kelvaro::linux_layer
