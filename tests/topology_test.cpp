// Where the bytes of a device lie decides whether a copy may overwrite
// part of the block before reading it: a partition's lie in its disk, a
// loop device's in its backing file, at offsets that the two operands'
// own offsets do not show. Each case copies between two names of the same
// bytes, or of bytes that merely look alike, on real loop devices, and the
// block must arrive as if read whole before any of it was written. Where
// the system does not show how the two lie (sysfs is not mounted, a lookup
// fails, a system layer that shows no device topology), the tool copies
// through a temporary file; where it can prove how they lie, it copies in
// place.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystems.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

// Why the Windows build skips these tests.
constexpr const char* needs_the_linux_build =
    "it copies between loop devices and partitions, which the Windows build "
    "refuses";

constexpr std::uint64_t block_length = 16 * MiB;

// Whether a traced run went through a temporary file: read the block back
// out of one, an unnamed one (O_TMPFILE) or one named in /tmp and unlinked
// at once, where there are no unnamed ones (the posix build, file systems
// without them). (A run also keeps the old bytes of a large landing in
// such files, which a run that succeeds never reads.)
bool went_through_temporary_file(const std::string& trace) {
  static const std::regex opened(
      R"re(open(at)?\(.*(O_TMPFILE|"/tmp/\.kelvaro-|"/proc/self/fd/(\d+)").*\) = (\d+))re");
  static const std::regex reading(R"re(pread64\((\d+),)re");
  std::set<std::string> temporary;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, opened)) {
      // A descriptor of a temporary file opened again by its /proc name.
      if (!match[3].matched || temporary.count(match[3].str()) != 0) {
        temporary.insert(match[4].str());
      }
    } else if (std::regex_search(line, match, reading) && temporary.count(match[1].str()) != 0) {
      return true;
    }
  }
  return false;
}

// Whether the tool's system layer shows where a device's bytes lie, and so
// copies in place what it can prove safe; without that, every copy that
// involves a device goes through a temporary file, but for one device onto
// itself.
bool shows_device_topology() { return tool_has(Interface::device_topology); }

// The strace prefix that records which files a run opens, and what it
// reads from them.
const std::string trace_opens = strace_command + "-e trace=openat,open,pread64 ";

// Where the first `length` bytes of `path` lie on its file system's
// device, when they lie there in one piece; 0 when not.
std::uint64_t place_on_disk(const std::string& path, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<unsigned char> storage(sizeof(fiemap) + sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  map->fm_length = length;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  const bool listed = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
  ::close(fd);
  if (!listed || map->fm_extents[0].fe_logical != 0 || map->fm_extents[0].fe_length < length) {
    return 0;
  }
  return map->fm_extents[0].fe_physical;
}

void drop_caches() {
  ::sync();
  write_file("/proc/sys/vm/drop_caches", "3");
}

// The bytes of `path` once what was written through devices reached it.
std::string settled(const std::string& path) {
  ::sync();
  return read_file(path);
}

// ---------------------------------------------------------------------------
// A partition of a loop device, and a loop device with an offset, each
// copied into and out of the image they show. The partition starts at
// sector 2048 of its image and the loop device 1 MiB into its own, so
// each alias's byte 0 is its image's byte 1 MiB.

enum class Alias { partition, loop_with_offset };
enum class Direction { out_of_the_alias, into_the_alias };
enum class Seen {
  by_root,        // sysfs and every device node at hand
  by_other_user,  // only the alias's node and the image are the user's
  without_sysfs,  // in a mount namespace whose /sys is an empty tmpfs
};

struct AliasRunCase {
  const char* name;
  Alias alias;
  Direction direction;
  Seen seen;
  // Where it cannot be told how the two lie: through a temporary file.
  bool staged;
};

void PrintTo(const AliasRunCase& c, std::ostream* os) { *os << c.name; }

class AliasRunTest : public ::testing::TestWithParam<AliasRunCase> {};

TEST_P(AliasRunTest, BlockArrivesAsIfReadWholeFirst) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const AliasRunCase& c = GetParam();
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("strace");
  if (c.alias == Alias::partition) KELVARO_REQUIRE_PROGRAM("sfdisk");
  if (c.seen == Seen::by_other_user) KELVARO_REQUIRE_PROGRAM("setpriv");
  if (c.seen == Seen::without_sysfs) KELVARO_REQUIRE_PROGRAM("unshare");
  constexpr std::uint64_t shift = MiB;
  const LoopDevice device(c.alias == Alias::partition ? 80 * MiB : 40 * MiB,
                          c.alias == Alias::partition ? "-P" : "-o 1048576",
                          c.alias == Alias::partition ? "echo 'start=2048' | sfdisk -q image" : "");
  ASSERT_TRUE(device.attached()) << device.error();
  const std::string alias = c.alias == Alias::partition ? device.first_partition() : device.path();
  if (c.alias == Alias::partition &&
      run_shell("for i in 1 2 3 4 5; do [ -b " + shell_quote(alias) +
                " ] && exit 0; sleep 0.2; done; exit 1")
              .exit_code != 0) {
    GTEST_SKIP() << "this kernel shows no partition " << alias << " of a loop device";
  }
  const std::string image = device.image();
  const std::string original = read_file(image);

  // Out of the alias: its first 16 MiB, which are the image's from 1 MiB
  // on, land at 16 MiB of the image, over the block's last MiB. Into it:
  // the image's first 16 MiB land at the alias's 0, 1 MiB further up.
  const bool out = c.direction == Direction::out_of_the_alias;
  const std::string from = out ? alias : image;
  const std::string to = out ? image : alias;
  const std::uint64_t landing = out ? block_length : 0;
  const std::string expected = out ? expected_copy(original, original, shift, block_length, landing)
                                   : expected_copy(original, original, 0, block_length, shift);

  std::string tool = "\"$KELVARO\"";
  std::string wrap_begin;
  std::string wrap_end;
  if (c.seen == Seen::by_other_user) {
    // The alias's node and the image are the user's to read and write; the
    // loop device under the partition is not.
    ASSERT_EQ(::chmod(alias.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    const std::string directory = image.substr(0, image.rfind('/'));
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    tool = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
           shell_quote(tool_path_for_other_users());
  }
  if (c.seen == Seen::without_sysfs) {
    wrap_begin = "unshare -m --propagation private sh -c 'mount -t tmpfs none /sys && exec ";
    wrap_end = "'";
    tool = "\"$KELVARO\"";
  }
  const ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const ToolRun run = run_shell(trace_opens + wrap_begin + on_one_cpu() + " " + tool + " " +
                                    shell_quote(from) + " " + shell_quote(to) + " 0 " +
                                    hex(block_length) + " " + hex(landing) + wrap_end,
                                dir.path());

  EXPECT_EQ(run.out, hex(block_length));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(settled(image) == expected) << "part of the block was overwritten before it was read";
  EXPECT_EQ(went_through_temporary_file(read_file(dir.file("trace"))),
            c.staged || !shows_device_topology());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AliasRunTest,
    ::testing::Values(
        AliasRunCase{"PartitionOutByRoot", Alias::partition, Direction::out_of_the_alias,
                     Seen::by_root, false},
        AliasRunCase{"PartitionInByRoot", Alias::partition, Direction::into_the_alias,
                     Seen::by_root, false},
        AliasRunCase{"PartitionOutByAnotherUser", Alias::partition, Direction::out_of_the_alias,
                     Seen::by_other_user, false},
        AliasRunCase{"PartitionInByAnotherUser", Alias::partition, Direction::into_the_alias,
                     Seen::by_other_user, false},
        AliasRunCase{"PartitionOutWithoutSysfs", Alias::partition, Direction::out_of_the_alias,
                     Seen::without_sysfs, true},
        AliasRunCase{"PartitionInWithoutSysfs", Alias::partition, Direction::into_the_alias,
                     Seen::without_sysfs, true},
        AliasRunCase{"LoopOutWithoutSysfs", Alias::loop_with_offset, Direction::out_of_the_alias,
                     Seen::without_sysfs, false},
        AliasRunCase{"LoopInWithoutSysfs", Alias::loop_with_offset, Direction::into_the_alias,
                     Seen::without_sysfs, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Devices stacked on files and file systems: what shares bytes is told
// from what merely shares a disk.

// Two loop devices over one file, the second 8 MiB into it: a block moved
// from the first's 0 to the second's 0 moves up by 8 MiB in the file.
TEST(Topology, TwoLoopDevicesOverOneFile) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("strace");
  const ScratchDir dir;
  const std::string image = dir.file("image");
  write_file(image, pattern_bytes(40 * MiB, 3));
  ::sync();
  const AttachedLoop first(image);
  const AttachedLoop second(image, "-o 8388608");
  ASSERT_TRUE(first.attached()) << first.error();
  ASSERT_TRUE(second.attached()) << second.error();
  const std::string original = read_file(image);

  const ToolRun run = run_shell(trace_opens + "\"$KELVARO\" " + shell_quote(first.path()) + " " +
                                    shell_quote(second.path()) + " 0 " + hex(block_length) + " 0",
                                dir.path());

  EXPECT_EQ(run.out, hex(block_length));
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(settled(image) == expected_copy(original, original, 0, block_length, 8 * MiB))
      << "part of the block was overwritten before it was read";
  EXPECT_EQ(went_through_temporary_file(read_file(dir.file("trace"))), !shows_device_topology());
}

// A file into a loop device over another file of the same file system:
// the two share a disk, but never a block.
TEST(Topology, FileIntoALoopDeviceOverAnotherFileCopiesInPlace) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("strace");
  const ScratchDir dir;
  const std::string image = dir.file("image");
  const std::string source = pattern_bytes(block_length, 4);
  write_file(image, pattern_bytes(32 * MiB, 5));
  write_file(dir.file("src"), source);
  ::sync();
  const AttachedLoop loop(image);
  ASSERT_TRUE(loop.attached()) << loop.error();
  const std::string original = read_file(image);

  const ToolRun run = run_shell(trace_opens + "\"$KELVARO\" src " + shell_quote(loop.path()) +
                                    " 0 " + hex(block_length) + " 100000",
                                dir.path());

  EXPECT_EQ(run.out, hex(block_length));
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(settled(image) == expected_copy(original, source, 0, block_length, 0x100000));
  EXPECT_EQ(went_through_temporary_file(read_file(dir.file("trace"))), !shows_device_topology());
}

// The same with the loop device's backing file on XFS or btrfs: the file
// system is told from the backing file itself, since btrfs gives each
// subvolume a device number of its own that mountinfo does not show.
class LoopOverFileSystemTest : public ::testing::TestWithParam<FsKind> {};

TEST_P(LoopOverFileSystemTest, FileIntoItCopiesInPlace) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("strace");
  // Without btrfs's devices the tool cannot prove the copy safe in place,
  // and copies it, exactly, through a temporary file.
  if (GetParam() == FsKind::btrfs) {
    KELVARO_REQUIRE_NATIVE_TOOL("it needs btrfs's list of devices (BTRFS_IOC_FS_INFO), which "
                                "qemu-user 7.2 answers with ENOSYS");
  }
  KELVARO_MOUNT_OR_SKIP(fs, GetParam(), 400 * MiB);
  const std::string image = fs.file("image");
  const std::string source = pattern_bytes(block_length, 4);
  write_file(image, pattern_bytes(32 * MiB, 5));
  fs.outside().write("src", source);
  ::sync();
  const AttachedLoop loop(image);
  ASSERT_TRUE(loop.attached()) << loop.error();
  const std::string original = read_file(image);

  const ToolRun run = run_shell(trace_opens + "\"$KELVARO\" src " + shell_quote(loop.path()) +
                                    " 0 " + hex(block_length) + " 100000",
                                fs.outside().path());

  EXPECT_EQ(run.out, hex(block_length));
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(settled(image) == expected_copy(original, source, 0, block_length, 0x100000));
  EXPECT_EQ(went_through_temporary_file(read_file(fs.outside().file("trace"))),
            !shows_device_topology());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, LoopOverFileSystemTest,
                         ::testing::Values(FsKind::xfs, FsKind::btrfs, FsKind::tmpfs),
                         [](const auto& param_info) { return std::string(fs_name(param_info.param)); });

// A loop device over a file that lies inside a mounted image: its bytes
// lie somewhere in that image, in the order only the file system knows.
// Against the image it may overlap; against another file it cannot.
TEST(Topology, LoopDeviceOverAFileInsideAMountedImage) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 64 * MiB);
  const std::string inner = fs.file("inner");
  const std::string block = pattern_bytes(4 * MiB, 6);
  write_file(inner, block);
  const std::uint64_t place = place_on_disk(inner, block.size());
  ASSERT_NE(place, 0u) << "the inner file does not lie in one piece";
  const AttachedLoop loop(inner);
  ASSERT_TRUE(loop.attached()) << loop.error();
  const std::string image = fs.outside().path() + "/ext4.img";
  ASSERT_TRUE(std::filesystem::exists(image));
  const std::string other = fs.outside().file("other");
  write_file(other, pattern_bytes(8 * MiB, 7));

  // Into another file the block cannot land on itself. Into the image 1
  // MiB above where the inner file's blocks lie, over their last 3 MiB, it
  // can: read through the loop device and the file system from the disk,
  // it would meet its own landed bytes. (That changes the inner file, so
  // it comes last.)
  for (const auto& [target, landing] :
       {std::pair<std::string, std::uint64_t>{other, MiB}, {image, place + MiB}}) {
    SCOPED_TRACE(target);
    drop_caches();
    const ToolRun run = run_shell(trace_opens + "\"$KELVARO\" " + shell_quote(loop.path()) + " " +
                                      shell_quote(target) + " 0 400000 " + hex(landing),
                                  fs.outside().path());
    EXPECT_EQ(run.out, "400000");
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_TRUE(settled(target).substr(to_size(landing), block.size()) == block)
        << "part of the block was overwritten before it was read";
    EXPECT_EQ(went_through_temporary_file(read_file(fs.outside().file("trace"))),
              target == image || !shows_device_topology());
  }
}

// A file of a file system mounted from an image lies inside that image:
// copied into the image 1 MiB above its own blocks, over its last 3 MiB,
// and read from the disk, it would meet its own landed bytes. Two regular
// files, but not apart.
TEST(Topology, FileInsideAMountedImageAndThatImage) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  // Without it, two files lie as far apart as their identities say.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::device_topology);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 64 * MiB);
  const std::string inner = fs.file("inner");
  const std::string block = pattern_bytes(4 * MiB, 9);
  write_file(inner, block);
  const std::uint64_t place = place_on_disk(inner, block.size());
  ASSERT_NE(place, 0u) << "the inner file does not lie in one piece";
  const std::string image = fs.outside().path() + "/ext4.img";
  drop_caches();

  const ToolRun run = run_shell(trace_opens + "\"$KELVARO\" " + shell_quote(inner) + " " +
                                    shell_quote(image) + " 0 400000 " + hex(place + MiB),
                                fs.outside().path());

  EXPECT_EQ(run.out, "400000");
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(settled(image).substr(to_size(place + MiB), block.size()) == block)
      << "part of the block was overwritten before it was read";
  EXPECT_TRUE(went_through_temporary_file(read_file(fs.outside().file("trace"))));
}

// A disk and a file on its own file system: the file's blocks lie
// somewhere on the disk. Its first MiB, read from the disk, lands on its
// second.
TEST(Topology, DiskAndAFileOnItsOwnFileSystemGoThroughATemporaryFile) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("findmnt");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 64 * MiB);
  const std::string disk = mounted_device(fs.path());
  ASSERT_EQ(disk.rfind("/dev/loop", 0), 0u) << disk;
  const std::string file = fs.file("file");
  const std::string original = pattern_bytes(8 * MiB, 8);
  write_file(file, original);
  const std::uint64_t place = place_on_disk(file, original.size());
  ASSERT_NE(place, 0u) << "the file does not lie in one piece";

  const ToolRun run = run_shell(trace_opens + "\"$KELVARO\" " + shell_quote(disk) + " " +
                                    shell_quote(file) + " " + hex(place) + " " +
                                    hex(place + MiB) + " 100000",
                                fs.outside().path());
  EXPECT_EQ(run.out, "100000");
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(read_file(file) == expected_copy(original, original, 0, MiB, MiB));
  EXPECT_TRUE(went_through_temporary_file(read_file(fs.outside().file("trace"))));
}


// Where the block must go through a temporary file and /tmp cannot hold
// it, the run fails before anything is written. /tmp is a 64 KiB tmpfs
// in a mount namespace of the run's own; the image and the tool, which
// that mount hides, are reached through descriptors opened before it.
TEST(Topology, TemporaryFileThatCannotHoldTheBlockFailsTheRunFirst) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("sfdisk");
  KELVARO_REQUIRE_PROGRAM("unshare");
  if (tool_is_wrapped()) GTEST_SKIP() << "the wrapped tool cannot be reached past the mount";
  const LoopDevice device(80 * MiB, "-P", "echo 'start=2048' | sfdisk -q image");
  ASSERT_TRUE(device.attached()) << device.error();
  const std::string partition = device.first_partition();
  if (run_shell("for i in 1 2 3 4 5; do [ -b " + shell_quote(partition) +
                " ] && exit 0; sleep 0.2; done; exit 1")
          .exit_code != 0) {
    GTEST_SKIP() << "this kernel shows no partition " << partition << " of a loop device";
  }
  const std::string original = read_file(device.image());

  const ToolRun run = run_shell(
      "exec 3<>" + shell_quote(device.image()) + " 4<\"$KELVARO\"; unshare -m --propagation "
      "private sh -c 'mount -t tmpfs none /sys && mount -t tmpfs -o size=64k none /tmp && "
      "exec /proc/self/fd/4 " + shell_quote(partition) + " /proc/self/fd/3 0 1000000 1000000'");

  expect_failed_run(run, "1000000Error: Could not hold the block in a temporary file in /tmp: "
                         "No space left on device.\n\n");
  EXPECT_TRUE(settled(device.image()) == original);
}

}  // namespace
}  // namespace kelvaro::testing
