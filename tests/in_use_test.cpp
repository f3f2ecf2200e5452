// Devices in use. A landing on a block device that overlaps a mounted file
// system, on the device itself, a partition of it or another loop device
// over the same image, is refused before anything is written, and the
// report names what is in use; a landing outside everything in use (the
// gap before the first partition, where boot loaders go, or a partition
// that nothing holds) is copied exactly. What the run writes to stays
// claimed for it: nothing can be mounted there until it is done. Each case
// has a loop disk of its own, with two partitions and gaps around them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystems.h"
#include "platform/byte_range.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

constexpr const char* needs_the_linux_build = "it writes to loop devices, which Windows refuses";

constexpr std::uint64_t disk_size = 64 * MiB;
// The partitions' bytes in the disk: sectors 2048 to 43008, and 45056 to
// 65536.
constexpr std::uint64_t first_begin = 0x100000;
constexpr std::uint64_t first_end = 0x1500000;
constexpr std::uint64_t second_begin = 0x1600000;
const std::string partition_table =
    "printf 'start=2048, size=40960\\nstart=45056, size=20480\\n' | sfdisk -q image";

// What is mounted (an ext4 made for the case), and where the block goes.
enum class Mounted { nothing, first_partition, both_partitions, whole_disk };
enum class Target { disk, first_partition, second_partition };
enum class Expect {
  copied,
  first_partition_in_use,  // the landing overlaps the mounted partition
  target_in_use,           // the destination itself is mounted
};

struct InUseCase {
  const char* name;
  Mounted mounted;
  Target target;
  std::uint64_t landing;  // in the target
  std::uint64_t length;
  Expect expect;
  bool partitioned = true;
};

void PrintTo(const InUseCase& c, std::ostream* os) { *os << c.name; }

// The node of `target` of the loop disk `disk`.
std::string node_in(const std::string& disk, Target target) {
  switch (target) {
    case Target::disk: return disk;
    case Target::first_partition: return disk + "p1";
    case Target::second_partition: return disk + "p2";
  }
  return "";
}

// Waits for both partitions of the loop disk `disk`, asking for its table
// again where the scan at attach time missed it; empty once they are there.
std::string partitions_shown(const std::string& disk) {
  return run_shell("for i in $(seq 25); do [ -b " +
                   shell_quote(node_in(disk, Target::second_partition)) +
                   " ] && exit 0; partx -a " + shell_quote(disk) +
                   " >/dev/null 2>&1; sleep 0.2; done; exit 1")
                     .exit_code == 0
             ? ""
             : "this kernel shows no partitions of a loop device";
}

// The block, `source`, is at `at` in `after`, and the bytes on either side
// are as they were `before`.
void expect_landed(const std::string& before, const std::string& after, std::uint64_t at,
                   const std::string& source) {
  EXPECT_TRUE(after.substr(to_size(at), source.size()) == source) << "the block did not land";
  constexpr std::size_t margin = 0x1000;
  EXPECT_TRUE(after.substr(to_size(at) - margin, margin) ==
              before.substr(to_size(at) - margin, margin));
  EXPECT_TRUE(after.substr(to_size(at) + source.size(), margin) ==
              before.substr(to_size(at) + source.size(), margin));
}

// No sector of the block, `source`, reached `after` at `at`. (A mounted
// file system may change its own bytes meanwhile, but never into the
// block's.)
void expect_not_landed(const std::string& after, std::uint64_t at, const std::string& source) {
  for (std::size_t sector = 0; sector < source.size(); sector += 512) {
    ASSERT_FALSE(after.compare(to_size(at) + sector, 512, source, sector, 512) == 0)
        << "the block's bytes at " << hex(sector) << " reached the disk";
  }
}

// A loop disk, with the partition table unless told otherwise, and what
// the case mounts on it.
class Disk {
 public:
  explicit Disk(bool partitioned)
      : device_(disk_size, partitioned ? "-P" : "", partitioned ? partition_table : "") {}

  // Empty when the disk is ready; otherwise why not, and whether that
  // means the test must skip.
  std::string prepare(bool partitioned, bool& skip) const {
    skip = false;
    if (!device_.attached()) return device_.error();
    if (!partitioned) return "";
    std::string why = partitions_shown(device_.path());
    skip = !why.empty();
    return why;
  }

  std::string node(Target target) const { return node_in(device_.path(), target); }
  std::string image() const { return device_.image(); }

  // Where `target`'s byte 0 lies in the disk.
  static std::uint64_t start_of(Target target) {
    switch (target) {
      case Target::disk: return 0;
      case Target::first_partition: return first_begin;
      case Target::second_partition: return second_begin;
    }
    return 0;
  }

  // An ext4 on `target`, which writes nothing on its own once made.
  std::string make_file_system(Target target) const {
    const ToolRun made = run_shell("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " +
                                   shell_quote(node(target)) + " 2>&1");
    return made.exit_code == 0 ? "" : "mkfs.ext4 failed: " + made.out;
  }

  // Mounts the file system on `target`; empty when it did.
  std::string mount(Target target) {
    std::string error = make_file_system(target);
    if (!error.empty()) return error;
    const ScratchDir& point = mounts_.empty() ? mount_point_ : second_mount_point_;
    mounts_.push_back(ScopedMount::make(
        "mount -t ext4 " + shell_quote(node(target)) + " " + shell_quote(point.path()),
        point.path(), error));
    return mounts_.back() ? "" : error;
  }

  // The disk's bytes as they are on its image.
  std::string bytes() const {
    ::sync();
    return read_file(device_.image());
  }

 private:
  LoopDevice device_;
  ScratchDir mount_point_;
  ScratchDir second_mount_point_;
  std::vector<std::unique_ptr<ScopedMount>> mounts_;
};

std::string in_use_words() { return "in use (mounted, or held by another program)"; }

class InUseTest : public ::testing::TestWithParam<InUseCase> {};

TEST_P(InUseTest, OverlapIsRefusedTheRestCopied) {
  const InUseCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("mkfs.ext4");
  if (c.partitioned) KELVARO_REQUIRE_PROGRAM("sfdisk");
  // Only the kernel's own refusal of a write to a mounted partition is left
  // to a build that cannot tell what is in use.
  const bool claims = tool_has(Interface::device_claims);
  if (!claims && c.expect != Expect::copied && c.target != Target::first_partition) {
    GTEST_SKIP() << missing_interface(Interface::device_claims) << ": it would write there";
  }
  Disk disk(c.partitioned);
  bool skip = false;
  const std::string why = disk.prepare(c.partitioned, skip);
  if (skip) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  if (c.mounted != Mounted::nothing) {
    const std::string error =
        disk.mount(c.mounted == Mounted::whole_disk ? Target::disk : Target::first_partition);
    ASSERT_EQ(error, "");
  }
  if (c.mounted == Mounted::both_partitions) {
    ASSERT_EQ(disk.mount(Target::second_partition), "");
  }
  const ScratchDir dir;
  const std::string source = pattern_bytes(to_size(c.length), 9);
  dir.write("src", source);
  const std::string target = disk.node(c.target);
  const std::uint64_t at = Disk::start_of(c.target) + c.landing;
  const std::string before = disk.bytes();

  const ToolRun run = run_tool({"src", target, "0", hex(c.length), hex(c.landing)}, dir.path());

  const std::string after = disk.bytes();
  if (c.expect == Expect::copied) {
    EXPECT_EQ(run.out, hex(c.length));
    EXPECT_EQ(run.exit_code, 0);
    expect_landed(before, after, at, source);
    return;
  }
  if (!claims) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find("Error: Could not write to file " + target +
                           ": Device or resource busy (mounted, or held by another program).\n"),
              std::string::npos)
        << run.out;
  } else if (c.expect == Expect::first_partition_in_use) {
    expect_failed_run(run, hex(c.length) + "Error: The block would land on " +
                               disk.node(Target::first_partition) + ", which is " +
                               in_use_words() + " and holds bytes " + hex(first_begin) + " to " +
                               hex(first_end) + " (hex, end excluded) of " + target + "!\n\n");
  } else {
    expect_failed_run(run, hex(c.length) + "Error: Copy to file " + target + " is " +
                               in_use_words() + "!\n\n");
  }
  expect_not_landed(after, at, source);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, InUseTest,
    ::testing::Values(
        InUseCase{"GapBeforeTheFirstPartition", Mounted::first_partition, Target::disk, 0x8000,
                  0x10000, Expect::copied},
        InUseCase{"InsideTheMountedPartition", Mounted::first_partition, Target::disk, 0x400000,
                  0x10000, Expect::first_partition_in_use},
        InUseCase{"AcrossTheMountedPartitionsStart", Mounted::first_partition, Target::disk,
                  first_begin - 0x8000, 0x10000, Expect::first_partition_in_use},
        InUseCase{"AcrossTheMountedPartitionsEnd", Mounted::first_partition, Target::disk,
                  first_end - 0x8000, 0x10000, Expect::first_partition_in_use},
        InUseCase{"OverBothPartitions", Mounted::first_partition, Target::disk,
                  first_end - 0x10000, second_begin - first_end + 0x20000,
                  Expect::first_partition_in_use},
        InUseCase{"GapBetweenThePartitions", Mounted::first_partition, Target::disk,
                  first_end + 0x8000, 0x10000, Expect::copied},
        // No partition can be claimed, and the mount table shows them
        // held on their own: the disk is not held as a whole.
        InUseCase{"GapWhileEveryPartitionIsMounted", Mounted::both_partitions, Target::disk,
                  first_end + 0x8000, 0x10000, Expect::copied},
        InUseCase{"InsideAPartitionNothingHolds", Mounted::first_partition, Target::disk,
                  second_begin + 0x100000, 0x10000, Expect::copied},
        InUseCase{"TheMountedPartitionItself", Mounted::first_partition, Target::first_partition,
                  0x10000, 0x10000, Expect::target_in_use},
        InUseCase{"APartitionNothingHoldsItself", Mounted::first_partition,
                  Target::second_partition, 0x10000, 0x10000, Expect::copied},
        InUseCase{"InsideAPartitionNotMounted", Mounted::nothing, Target::disk, 0x400000, 0x10000,
                  Expect::copied},
        InUseCase{"APartitionNotMountedItself", Mounted::nothing, Target::first_partition,
                  0x10000, 0x10000, Expect::copied},
        // The whole disk mounted, its partition table still shown (as an
        // image made for both, such as an installer's): its partitions
        // cannot be claimed, so the gap is not free either.
        InUseCase{"GapOfADiskMountedWhole", Mounted::whole_disk, Target::disk, 0x8000, 0x10000,
                  Expect::target_in_use},
        InUseCase{"ADiskWithoutPartitionsMounted", Mounted::whole_disk, Target::disk, 0x400000,
                  0x10000, Expect::target_in_use, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// While the tool writes, what it writes to is its own: a mount of the
// partition its landing lies in fails, and succeeds again once the run is
// over; also where the tool writes through another loop device over the
// disk's image, which the disk's own claims cannot hold. The device's
// flush is held back until the test has tried.
struct HeldCase {
  const char* name;
  bool first_mounted;  // then the tool claims the second partition alone
  bool through_another = false;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class ClaimTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(ClaimTest, NothingIsMountedWhereTheRunWrites) {
  const HeldCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::device_claims);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("sfdisk");
  KELVARO_REQUIRE_PROGRAM("mkfs.ext4");
  Disk disk(true);
  bool skip = false;
  const std::string why = disk.prepare(true, skip);
  if (skip) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  if (c.first_mounted) {
    ASSERT_EQ(disk.mount(Target::first_partition), "");
  }
  ASSERT_EQ(disk.make_file_system(Target::second_partition), "");
  const std::unique_ptr<AttachedLoop> another =
      c.through_another ? std::make_unique<AttachedLoop>(disk.image()) : nullptr;
  ASSERT_TRUE(another == nullptr || another->attached()) << another->error();
  const std::string destination = another ? another->path() : disk.node(Target::disk);
  const ScratchDir dir;
  // The second partition's first MiB over itself: its file system stays
  // whole, so that only the tool's claim can keep it from being mounted.
  const std::uint64_t length = MiB;
  dir.write("src", disk.bytes().substr(to_size(second_begin), to_size(length)));
  ASSERT_EQ(::mkdir(dir.file("mnt").c_str(), 0755), 0);
  const std::string second = shell_quote(disk.node(Target::second_partition));

  const ToolRun run = run_shell(
      shim_command("KELVARO_SHIM_HOLD_CALL=fdatasync KELVARO_SHIM_HELD=held "
                   "KELVARO_SHIM_RELEASE=release") +
          " src " + shell_quote(destination) + " 0 " + hex(length) + " " + hex(second_begin) +
          " >out & tool=$!; for i in $(seq 600); do [ -e held ] && break; sleep 0.1; done; "
          "[ -e held ] && { mount -t ext4 " + second + " mnt >/dev/null 2>&1; "
          "echo \"mount during the run: $?\"; umount mnt 2>/dev/null; }; "
          "touch release; wait $tool; echo \"tool: $?\"; "
          "mount -t ext4 " + second + " mnt && echo mounted after && umount mnt",
      dir.path());

  EXPECT_EQ(dir.read("out"), hex(length));
  EXPECT_NE(run.out.find("mount during the run: "), std::string::npos)
      << "the flush was not held: " << run.out;
  EXPECT_EQ(run.out.find("mount during the run: 0\n"), std::string::npos)
      << "the partition was mounted while the tool wrote to it";
  EXPECT_NE(run.out.find("tool: 0\nmounted after\n"), std::string::npos) << run.out;
}

// A run that fails after it has written keeps its claims until the
// destination is closed too: where its bytes were not all flushed (nothing
// kept, or putting back failed), the device writes them out as its last
// descriptor closes, and nothing may be mounted there before. The source,
// the second partition's first MiBs, fails to be read half way, and the
// destination's close is held while the test tries to mount.
TEST_P(ClaimTest, NothingIsMountedUntilAFailedRunHasClosed) {
  const HeldCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::device_claims);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("sfdisk");
  KELVARO_REQUIRE_PROGRAM("mkfs.ext4");
  Disk disk(true);
  bool skip = false;
  const std::string why = disk.prepare(true, skip);
  if (skip) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  if (c.first_mounted) {
    ASSERT_EQ(disk.mount(Target::first_partition), "");
  }
  ASSERT_EQ(disk.make_file_system(Target::second_partition), "");
  const std::unique_ptr<AttachedLoop> another =
      c.through_another ? std::make_unique<AttachedLoop>(disk.image()) : nullptr;
  ASSERT_TRUE(another == nullptr || another->attached()) << another->error();
  const std::string destination = another ? another->path() : disk.node(Target::disk);
  const ScratchDir dir;
  const std::uint64_t length = 8 * MiB;
  dir.write("src", disk.bytes().substr(to_size(second_begin), to_size(length)));
  ASSERT_EQ(::mkdir(dir.file("mnt").c_str(), 0755), 0);
  const std::string whole = shell_quote(destination);
  const std::string second = shell_quote(disk.node(Target::second_partition));

  const ToolRun run = run_shell(
      shim_command("KELVARO_SHIM_READ_FAILS_AT=" + std::to_string(length / 2 + 0x1000) +
                   " KELVARO_SHIM_HOLD_CLOSE=" + whole +
                   " KELVARO_SHIM_HOLD_CLOSE_MS=2000 KELVARO_SHIM_HELD=held") +
          " src " + whole + " 0 " + hex(length) + " " + hex(second_begin) +
          " >out & tool=$!; for i in $(seq 600); do [ -e held ] && break; sleep 0.1; done; "
          "[ -e held ] && { mount -t ext4 " + second + " mnt >/dev/null 2>&1; "
          "echo \"mount during the close: $?\"; umount mnt 2>/dev/null; }; "
          "wait $tool; echo \"tool: $?\"; "
          "mount -t ext4 " + second + " mnt && echo mounted after && umount mnt",
      dir.path());

  EXPECT_EQ(dir.read("out"), hex(length) + "Error: Could not read file src: Input/output error.\n" +
                                 as_it_was_line(destination) + "\n");
  EXPECT_NE(run.out.find("mount during the close: "), std::string::npos)
      << "the close was not held: " << run.out;
  EXPECT_EQ(run.out.find("mount during the close: 0\n"), std::string::npos)
      << "the partition was mounted before the tool had closed the disk";
  EXPECT_NE(run.out.find("tool: 1\nmounted after\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Disks, ClaimTest,
    ::testing::Values(HeldCase{"TheWholeDisk", false},
                      HeldCase{"APartitionBesideAMountedOne", true},
                      HeldCase{"TheWholeDiskThroughAnotherLoopDevice", false, true},
                      HeldCase{"APartitionBesideAMountedOneThroughAnotherLoopDevice", true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });


// A device that another program holds exclusively, as a run of the tool
// holds what it writes to, is in use however it is held: a disk without
// partitions, and a disk held as a whole, whose partitions then cannot be
// claimed either, also in its gaps; and where neither /proc nor sysfs is
// there to be asked. The other run is held in its flush while the case's
// run is made.
enum class Seen { fully, without_proc_or_sysfs };

struct OtherRunCase {
  const char* name;
  bool partitioned;
  std::uint64_t other_landing;  // the other run's, in the disk
  std::uint64_t landing;        // the case's, in the disk
  Seen seen = Seen::fully;
};

void PrintTo(const OtherRunCase& c, std::ostream* os) { *os << c.name; }

class HeldByAnotherRunTest : public ::testing::TestWithParam<OtherRunCase> {};

TEST_P(HeldByAnotherRunTest, IsRefusedWithNothingWritten) {
  const OtherRunCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::device_claims);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  if (c.partitioned) KELVARO_REQUIRE_PROGRAM("sfdisk");
  if (c.seen == Seen::without_proc_or_sysfs) KELVARO_REQUIRE_PROGRAM("unshare");
  Disk disk(c.partitioned);
  bool skip = false;
  const std::string why = disk.prepare(c.partitioned, skip);
  if (skip) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  const ScratchDir dir;
  const std::uint64_t length = 0x8000;
  dir.write("other", pattern_bytes(to_size(length), 10));
  const std::string source = pattern_bytes(to_size(length), 11);
  dir.write("src", source);
  const std::string target = disk.node(Target::disk);
  std::string second = "\"$KELVARO\" src " + shell_quote(target) + " 0 " + hex(length) + " " +
                       hex(c.landing);
  if (c.seen == Seen::without_proc_or_sysfs) {
    second = "unshare -m --propagation private sh -c 'mount -t tmpfs none /proc && "
             "mount -t tmpfs none /sys && exec " + second + "'";
  }

  const ToolRun run = run_shell(
      shim_command("KELVARO_SHIM_HOLD_CALL=fdatasync KELVARO_SHIM_HELD=held "
                   "KELVARO_SHIM_RELEASE=release") +
          " other " + shell_quote(target) + " 0 " + hex(length) + " " + hex(c.other_landing) +
          " >other-out & tool=$!; for i in $(seq 600); do [ -e held ] && break; sleep 0.1; done; "
          "[ -e held ] && { " + second + " >out; echo \"second run: $?\"; }; "
          "touch release; wait $tool; echo \"other run: $?\"",
      dir.path());

  ASSERT_NE(run.out.find("second run: "), std::string::npos) << "the other run was not held: "
                                                             << run.out;
  EXPECT_NE(run.out.find("other run: 0\n"), std::string::npos) << run.out;
  const std::string in_use =
      c.seen == Seen::fully
          ? "Error: Copy to file " + target + " is " + in_use_words() + "!\n\n"
          : "Error: Copy to file " + target + ", or a partition of it, is " + in_use_words() +
                ", and where its partitions lie cannot be told!\n\n";
  EXPECT_EQ(dir.read("out"), hex(length) + in_use);
  EXPECT_NE(run.out.find("second run: 1\n"), std::string::npos) << run.out;
  expect_not_landed(disk.bytes(), c.landing, source);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, HeldByAnotherRunTest,
    ::testing::Values(
        OtherRunCase{"ADiskWithoutPartitions", false, 0x10000, 0x400000},
        OtherRunCase{"TheGapOfADiskHeldWhole", true, 0x8000, first_end + 0x8000},
        OtherRunCase{"APartitionOfADiskHeldWhole", true, 0x8000, second_begin + 0x10000},
        OtherRunCase{"WithoutProcOrSysfs", false, 0x10000, 0x400000,
                     Seen::without_proc_or_sysfs}),
    [](const auto& param_info) { return std::string(param_info.param.name); });


// Loop devices over one image with the disks' partition table, the
// destination's and another, each over its part (an offset, a size limit):
// a landing whose bytes the other reads where it or its partition is
// mounted is refused, naming it and the destination's bytes it holds; the
// rest, also what it reads where nothing holds it, is copied exactly.
struct Over {
  std::uint64_t offset = 0;
  std::uint64_t size_limit = 0;  // none
  bool partitions = false;
};

std::string losetup_options(const Over& over) {
  return "-o " + std::to_string(over.offset) +
         (over.size_limit != 0 ? " --sizelimit " + std::to_string(over.size_limit) : "") +
         (over.partitions ? " -P" : "");
}

struct SameFileCase {
  const char* name;
  Over other;
  Mounted mounted;  // nothing, the other itself (whole_disk) or its first partition
  Over destination;
  Target target;          // of the destination's device
  std::uint64_t landing;  // in the target
  ByteRange held = {};    // the target's bytes the case refuses for; none: copied
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class OtherLoopDeviceTest : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(OtherLoopDeviceTest, InUseIsRefusedTheRestCopied) {
  const SameFileCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  if (!c.held.empty() && !tool_has(Interface::device_claims)) {
    GTEST_SKIP() << missing_interface(Interface::device_claims) << ": it would write there";
  }
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("sfdisk");
  KELVARO_REQUIRE_PROGRAM("mkfs.ext4");
  const LoopDevice other(disk_size, losetup_options(c.other), partition_table);
  ASSERT_TRUE(other.attached()) << other.error();
  const AttachedLoop destination(other.image(), losetup_options(c.destination));
  ASSERT_TRUE(destination.attached()) << destination.error();
  std::string why = c.other.partitions ? partitions_shown(other.path()) : "";
  if (why.empty() && c.destination.partitions) why = partitions_shown(destination.path());
  if (!why.empty()) GTEST_SKIP() << why;
  const ScratchDir dir;
  const std::string held =
      c.mounted == Mounted::whole_disk ? other.path() : other.first_partition();
  std::unique_ptr<ScopedMount> mount;
  if (c.mounted != Mounted::nothing) {
    ASSERT_EQ(::mkdir(dir.file("mnt").c_str(), 0755), 0);
    std::string error;
    mount = ScopedMount::make("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " +
                                  shell_quote(held) + " && mount -t ext4 " + shell_quote(held) +
                                  " " + shell_quote(dir.file("mnt")),
                              dir.file("mnt"), error);
    ASSERT_TRUE(mount) << error;
  }
  const std::uint64_t length = 0x10000;
  const std::string source = pattern_bytes(to_size(length), 12);
  dir.write("src", source);
  const std::string target = node_in(destination.path(), c.target);
  const std::uint64_t at = c.destination.offset + Disk::start_of(c.target) + c.landing;
  ::sync();
  const std::string before = read_file(other.image());

  const ToolRun run = run_tool({"src", target, "0", hex(length), hex(c.landing)}, dir.path());

  ::sync();
  const std::string after = read_file(other.image());
  if (c.held.empty()) {
    EXPECT_EQ(run.out, hex(length));
    EXPECT_EQ(run.exit_code, 0);
    expect_landed(before, after, at, source);
    return;
  }
  expect_failed_run(run, hex(length) + "Error: The block would land on " + held +
                             ", over the same file as " + target + ", which is " +
                             in_use_words() + " and holds bytes " + hex(c.held.begin) + " to " +
                             hex(c.held.end) + " (hex, end excluded) of " + target + "!\n\n");
  expect_not_landed(after, at, source);
}

// The image's bytes 16 MiB to 48 MiB.
constexpr Over middle{16 * MiB, 32 * MiB};
constexpr Over partitioned{0, 0, true};

INSTANTIATE_TEST_SUITE_P(
    Images, OtherLoopDeviceTest,
    ::testing::Values(
        SameFileCase{"TheImageMountedThroughAnother", {}, Mounted::whole_disk, {}, Target::disk,
                     0x100000, {0, disk_size}},
        SameFileCase{"TheImageThroughAnotherThatNothingHolds", {}, Mounted::nothing, {},
                     Target::disk, 0x100000},
        SameFileCase{"EndingWhereTheOthersOffsetBegins", middle, Mounted::whole_disk, {},
                     Target::disk, 16 * MiB - 0x10000},
        SameFileCase{"AcrossTheOthersOffset", middle, Mounted::whole_disk, {}, Target::disk,
                     16 * MiB - 0x8000, {16 * MiB, 48 * MiB}},
        SameFileCase{"AcrossTheOthersSizeLimit", middle, Mounted::whole_disk, {}, Target::disk,
                     48 * MiB - 0x8000, {16 * MiB, 48 * MiB}},
        SameFileCase{"BeginningAtTheOthersSizeLimit", middle, Mounted::whole_disk, {},
                     Target::disk, 48 * MiB},
        // The destination from 32 MiB on: the other holds its first 16 MiB.
        SameFileCase{"ADestinationWithAnOffset", middle, Mounted::whole_disk, {32 * MiB},
                     Target::disk, 0x8000, {0, 16 * MiB}},
        SameFileCase{"ADestinationWithAnOffsetPastTheOther", middle, Mounted::whole_disk,
                     {32 * MiB}, Target::disk, 16 * MiB},
        SameFileCase{"InAMountedPartitionOfTheOther", partitioned, Mounted::first_partition, {},
                     Target::disk, 0x400000, {first_begin, first_end}},
        SameFileCase{"BetweenThePartitionsOfTheOther", partitioned, Mounted::first_partition,
                     {}, Target::disk, first_end + 0x8000},
        // The other over the image's first 16 MiB: the first partition's
        // first 15 MiB, and none of the second.
        SameFileCase{"APartitionOfTheDestination", {0, 16 * MiB}, Mounted::whole_disk,
                     partitioned, Target::first_partition, 0x10000, {0, 16 * MiB - first_begin}},
        SameFileCase{"APartitionOfTheDestinationPastTheOther", {0, 16 * MiB},
                     Mounted::whole_disk, partitioned, Target::second_partition, 0x10000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro::testing
