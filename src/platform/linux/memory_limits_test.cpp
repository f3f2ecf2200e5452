// The room under a process's memory limits, read from fake control-group
// trees in either version: the tightest group counts, its own or one above
// it; inactive page cache counts as room; no limit, or files that cannot be
// read, give none.
#include "platform/linux/memory_limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::linux_layer {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
// What version 1 shows where no limit is set.
constexpr std::uint64_t v1_no_limit = 9223372036854771712u;

// One row of the table: a fake control-group tree, the process's membership in it, and the room
// that must come out.
struct LimitCase {
  const char* name;
  const char* membership;  // the text of /proc/self/cgroup
  // Files to write, by path below the fake /sys/fs/cgroup, and their text.
  std::vector<std::pair<std::string, std::string>> files;
  // Makes an empty "unified" directory in the tree. Its mere existence makes
  // room_under_group_limits look for version 2's groups there, so it stays false where they lie at
  // the root.
  bool unified_beside_v1;
  // None means that no limit was found; 0 means that a limit exists and is used up.
  std::optional<std::uint64_t> room;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in LimitCase's namespace; a
// failure then shows the case's name instead of the struct's raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

std::string number(std::uint64_t value) { return std::to_string(value) + "\n"; }

// Room is limit - (used - inactive), so UnifiedOwnLimit gives 256 - (100 - 20) = 176 MiB. In
// UnifiedParentTighter the parent's 128 - 120 = 8 beats the child's 1024 - 100 = 924.
// VersionOneLimit gives 512 - (300 - 88) = 300: its inactive_file line is a decoy, as version 1
// reads total_inactive_file, and its root group sets no limit.
const LimitCase limit_cases[] = {
    {"UnifiedOwnLimit",
     "0::/box\n",
     {{"box/memory.max", number(256 * MiB)},
      {"box/memory.current", number(100 * MiB)},
      {"box/memory.stat", "anon 60000000\ninactive_file " + std::to_string(20 * MiB) + "\n"}},
     false,
     176 * MiB},
    {"UnifiedParentTighter",
     "0::/outer/inner\n",
     {{"outer/memory.max", number(128 * MiB)},
      {"outer/memory.current", number(120 * MiB)},
      {"outer/inner/memory.max", number(1024 * MiB)},
      {"outer/inner/memory.current", number(100 * MiB)}},
     false,
     8 * MiB},
    {"UnifiedNoLimit",
     "0::/box\n",
     {{"box/memory.max", "max\n"}, {"box/memory.current", number(100 * MiB)}},
     false,
     std::nullopt},
    {"UnifiedOverItsLimit",
     "0::/box\n",
     {{"box/memory.max", number(64 * MiB)}, {"box/memory.current", number(70 * MiB)}},
     false,
     0},
    {"UnifiedMountedBesideVersionOne",
     "4:memory:/\n0::/box\n",
     {{"unified/box/memory.max", number(64 * MiB)},
      {"unified/box/memory.current", number(16 * MiB)}},
     true,
     48 * MiB},
    {"VersionOneLimit",
     "5:devices:/\n4:cpu,memory:/job\n0::/\n",
     {{"memory/job/memory.limit_in_bytes", number(512 * MiB)},
      {"memory/job/memory.usage_in_bytes", number(300 * MiB)},
      {"memory/job/memory.stat",
       "cache 1\ninactive_file 2\ntotal_inactive_file " + std::to_string(88 * MiB) + "\n"},
      {"memory/memory.limit_in_bytes", number(v1_no_limit)},
      {"memory/memory.usage_in_bytes", number(4096 * MiB)}},
     false,
     300 * MiB},
    {"VersionOneNoLimit",
     "4:memory:/job\n",
     {{"memory/job/memory.limit_in_bytes", number(v1_no_limit)},
      {"memory/job/memory.usage_in_bytes", number(300 * MiB)}},
     false,
     std::nullopt},
    {"UnreadableCount",
     "0::/box\n",
     {{"box/memory.max", number(64 * MiB)}, {"box/memory.current", "lots\n"}},
     false,
     std::nullopt},
    {"NoGroupFiles", "0::/box\n", {}, false, std::nullopt},
};

class GroupLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(GroupLimitTest, GivesTheLeastRoom) {
  const LimitCase& c = GetParam();
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvaro-groups-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself, so `root` can only be built after it.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root(pattern);
  const std::filesystem::path groups = root / "cgroup";
  std::filesystem::create_directories(groups);
  if (c.unified_beside_v1) std::filesystem::create_directories(groups / "unified");
  for (const auto& [path, text] : c.files) {
    // An ofstream creates no directories, so the parents come first.
    std::filesystem::create_directories((groups / path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // it is read.
    std::ofstream(groups / path) << text;
  }
  std::ofstream(root / "membership") << c.membership;

  GroupPaths paths;
  paths.membership = (root / "membership").string();
  paths.unified_root = groups.string();
  paths.unified_beside_v1 = (groups / "unified").string();
  paths.memory_root = (groups / "memory").string();
  // EXPECT, not ASSERT, so that a mismatch still reaches the removal of the tree below.
  EXPECT_EQ(room_under_group_limits(paths), c.room);
  std::filesystem::remove_all(root);
}

// The names become parts of test names: each must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, GroupLimitTest, ::testing::ValuesIn(limit_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The other paths keep their defaults, the machine's real groups, but the call returns before it
// looks at them, so the result does not depend on the machine.
TEST(GroupLimits, NoMembershipGivesNone) {
  GroupPaths paths;
  paths.membership = "/nonexistent/kelvaro/cgroup";
  EXPECT_EQ(room_under_group_limits(paths), std::nullopt);
}

}  // namespace
}  // namespace kelvaro::linux_layer
