// Runs on real file systems, loop-mounted or tmpfs: full ones, read-only
// ones, and ones that share extents. A run that fails gives back exactly
// the space it took: never bytes that it did not write, never space the
// user had allocated before. A run that can share extents takes no space.
#include <fcntl.h>
#include <signal.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystems.h"
#include "methods.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

// Why the Windows build skips these tests.
constexpr const char* needs_the_linux_build =
    "it checks what the Linux build does on Linux file systems (fallocate "
    "reservations, shared extents, preallocation past the end), mostly with "
    "strace";

// The ranges of `path` that have space allocated, by its extent list.
std::vector<ReportedRange> allocated_ranges(const std::string& path) {
  std::vector<ReportedRange> ranges;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ranges;
  std::vector<unsigned char> storage(sizeof(fiemap) + 1024 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1024;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      ranges.push_back({map->fm_extents[i].fe_logical,
                        map->fm_extents[i].fe_logical + map->fm_extents[i].fe_length});
    }
  }
  ::close(fd);
  return ranges;
}

bool is_allocated(const std::vector<ReportedRange>& ranges, std::uint64_t begin, std::uint64_t end) {
  for (const ReportedRange& range : ranges) {
    if (range.begin <= begin && end <= range.end) return true;
  }
  return false;
}

// strace options that make every way of reading the source fail from its
// `nth` read on: the kernel copies are refused, so that the block goes
// through reads.
std::string source_reads_fail(const std::string& src, int nth) {
  return "-P " + shell_quote(src) + " " + refuse_kernel_copies() + " " +
         inject(Call::pread, "error=EIO:when=" + std::to_string(nth) + "+") + " ";
}

// ---------------------------------------------------------------------------
// Data written into a file that shares its extents with another (cp
// --reflink) stays in copy-on-write space on XFS until it is written back.
// A failed run must not take that range for a hole it filled.

enum class Failure { reservation_runs_out_of_space, source_read_fails };

struct SharedFileCase {
  const char* name;
  Failure failure;
};

void PrintTo(const SharedFileCase& c, std::ostream* os) { *os << c.name; }

class XfsSharedFileTest : public ::testing::TestWithParam<SharedFileCase> {};

TEST_P(XfsSharedFileTest, UnflushedWritesSurviveAFailedRun) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const SharedFileCase& c = GetParam();
  if (c.failure == Failure::source_read_fails) KELVARO_REQUIRE_PROGRAM("strace");
  if (c.failure == Failure::reservation_runs_out_of_space) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  }
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::xfs, 400 * MiB);
  const std::string a = fs.file("A");
  const std::string b = fs.file("B");
  const std::string src = real_path(fs.outside().path()) + "/src";
  write_file(src, pattern_bytes(64 * MiB, 1));
  const std::string setup =
      "head -c 65536 " + shell_quote(src) + " > " + shell_quote(a) + " && truncate -s 1M " +
      shell_quote(a) + " && sync && cp --reflink=always " + shell_quote(a) + " " +
      shell_quote(b) + " && sync && dd if=" + shell_quote(src) + " of=" + shell_quote(b) +
      " bs=4k skip=100 seek=0 count=1 conv=notrunc status=none && dd if=" + shell_quote(src) +
      " of=" + shell_quote(b) + " bs=4k skip=200 seek=17 count=1 conv=notrunc status=none";
  ASSERT_EQ(run_shell(setup).exit_code, 0) << setup;
  // Reading does not write anything back; the two writes stay unflushed.
  const std::string original = read_file(b);
  ASSERT_NE(original.substr(17 * 4096, 4096), std::string(4096, '\0'));

  ToolRun run;
  if (c.failure == Failure::reservation_runs_out_of_space) {
    fs.fill_leaving(8 * MiB);
    run = run_tool({src, b, "0", "4000000", "0"});
    expect_failed_run(run, "4000000" + warning_text + "Error: Could not reserve space in file " +
                               b + ": No space left on device.\n\n");
  } else {
    run = run_shell(strace_command + source_reads_fail(src, 1) + "\"$KELVARO\" " + shell_quote(src) + " " +
                        shell_quote(b) + " 0 4000000 0",
                    fs.outside().path());
    // Where it grew the file before the first read failed (to map it), it
    // says that every byte is as it was; where it wrote nothing, nothing.
    const std::string failure = "4000000" + warning_text + "Error: Could not read file " + src +
                                ": Input/output error.\n";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out == failure + as_it_was_line(b) + "\n" || run.out == failure + "\n")
        << run.out;
  }
  EXPECT_TRUE(read_file(b) == original) << "bytes that the run never wrote changed";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, XfsSharedFileTest,
    ::testing::Values(SharedFileCase{"ReservationRunsOutOfSpace",
                                     Failure::reservation_runs_out_of_space},
                      SharedFileCase{"SourceReadFails", Failure::source_read_fails}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Space preallocated past the destination's end (fallocate --keep-size, as
// for a disk image) is the user's: a failed run that grew the file, or
// reserved space past its end, gives back its own space and keeps that.

struct PastEndCase {
  FsKind kind;
  Failure failure;
};

std::string case_name(const PastEndCase& c) {
  return std::string(fs_name(c.kind)) +
         (c.failure == Failure::reservation_runs_out_of_space ? "_ReservationRunsOutOfSpace"
                                                              : "_SourceReadFailsMidCopy");
}

void PrintTo(const PastEndCase& c, std::ostream* os) { *os << case_name(c); }

class PreallocatedPastEndTest : public ::testing::TestWithParam<PastEndCase> {};

TEST_P(PreallocatedPastEndTest, SurvivesAFailedRun) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const PastEndCase& c = GetParam();
  // Setting the length back frees the space past the end, which only a
  // reservation can allocate again.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  if (c.failure == Failure::source_read_fails) KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, c.kind, 400 * MiB);
  const std::string dst = fs.file("vm.img");
  const std::string original = pattern_bytes(MiB, 2);
  write_file(dst, original);
  ASSERT_EQ(run_shell("fallocate -n -o 1M -l 8M " + shell_quote(dst) + " && sync").exit_code, 0);
  const FileState before = file_state(dst);
  ASSERT_GE(before.blocks, 18432u) << "the preallocation did not take";

  const std::string src = real_path(fs.outside().path()) + "/src";
  ToolRun run;
  std::string copied;
  if (c.failure == Failure::reservation_runs_out_of_space) {
    const std::string source = pattern_bytes(64 * MiB, 1);
    write_file(src, source);
    fs.fill_leaving(16 * MiB);
    run = run_tool({src, dst, "0", "4000000", "80000"});
    expect_failed_run(run, "4000000" + warning_text + "Error: Could not reserve space in file " +
                               dst + ": No space left on device.\n\n");
  } else {
    // A 3 MiB block that lands at 512 KiB grows the file; the source fails
    // from its second read on, after part of the block is written.
    const std::string source = pattern_bytes(3 * MiB, 1);
    write_file(src, source);
    copied = expected_copy(original, source, 0, 3 * MiB, 0x80000);
    run = run_shell(strace_command + source_reads_fail(src, 2) + "\"$KELVARO\" " + shell_quote(src) + " " +
                        shell_quote(dst) + " 0 300000 80000",
                    fs.outside().path());
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n', run.out.find("Error")) + 1),
              "300000" + warning_text + "Error: Could not read file " + src +
                  ": Input/output error.\n");
  }
  expect_only_reported_bytes_changed(read_file(dst), original, copied, reported_range(run.out));
  const FileState after = file_state(dst);
  EXPECT_EQ(after.size, before.size);
  expect_space_kept(before, after);
}

std::vector<PastEndCase> past_end_cases() {
  std::vector<PastEndCase> cases;
  for (FsKind kind : {FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs}) {
    for (Failure failure : {Failure::reservation_runs_out_of_space, Failure::source_read_fails}) {
      cases.push_back({kind, failure});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PreallocatedPastEndTest,
                         ::testing::ValuesIn(past_end_cases()),
                         [](const auto& param_info) { return case_name(param_info.param); });

// ---------------------------------------------------------------------------
// Preallocated space inside the destination's length reads as zero bytes,
// as holes do; SEEK_HOLE reports it as a hole on ext4 (unwritten extents)
// and on tmpfs (pages not yet written). A failed run keeps it.

// ext4, with the extent list breaking off after its first batch: what the
// list did not prove a hole is left as it was.
TEST(PreallocatedInside, Ext4ExtentsSurviveAnExtentListThatBreaksOff) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  // The ioctl that breaks off is the tool's reading of the extent list.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::extent_lists);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 64 * MiB);
  const std::string dst = fs.file("dst");
  constexpr std::uint64_t stride = 0x4000;
  constexpr int pieces = 200;
  // Each 16 KiB: 4 KiB of data, a 4 KiB hole, 4 KiB preallocated, a hole;
  // some 400 extents, more than one batch of the extent list.
  std::string original(pieces * stride, '\0');
  const std::string data = pattern_bytes(0x1000, 3);
  {
    write_file(dst, "");
    const int fd = ::open(dst.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(original.size())), 0);
    for (int i = 0; i < pieces; ++i) {
      const auto at = static_cast<off_t>(static_cast<std::uint64_t>(i) * stride);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
      ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, at + 0x2000, 0x1000), 0);
      original.replace(static_cast<std::size_t>(at), data.size(), data);
    }
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  const FileState before = file_state(dst);
  const std::string src = real_path(fs.outside().path()) + "/src";
  write_file(src, pattern_bytes(original.size(), 1));

  const ToolRun run = run_shell(strace_command + "-P " + shell_quote(dst) +
                                    " " + inject(Call::ioctl, "error=EIO:when=2") + " " +
                                    source_reads_fail(src, 1) + "\"$KELVARO\" " + shell_quote(src) + " " + shell_quote(dst) +
                                    " 0 " + hex(original.size()) + " 0",
                                fs.outside().path());
  expect_failed_run(run, hex(original.size()) + "Error: Could not read file " + src +
                             ": Input/output error.\n\n");
  EXPECT_TRUE(read_file(dst) == original);
  const std::vector<ReportedRange> allocated = allocated_ranges(dst);
  for (int i = 0; i < pieces; ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(i) * stride + 0x2000;
    if (!is_allocated(allocated, at, at + 0x1000)) {
      ADD_FAILURE() << "the space preallocated at " << hex(at) << " was given up";
      break;
    }
  }
  EXPECT_GE(file_state(dst).blocks, before.blocks);
}

// tmpfs, which keeps no extent list.
TEST(PreallocatedInside, TmpfsPagesSurviveAFailedRun) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, 64 * MiB);
  const std::string dst = fs.file("dst");
  std::string original = pattern_bytes(MiB, 2);
  write_file(dst, original);
  original.resize(4 * MiB, '\0');
  ASSERT_EQ(run_shell("truncate -s 4M " + shell_quote(dst) + " && fallocate -o 2M -l 1M " +
                      shell_quote(dst))
                .exit_code,
            0);
  const FileState before = file_state(dst);
  const std::string src = real_path(fs.outside().path()) + "/src";
  write_file(src, pattern_bytes(4 * MiB, 1));

  const ToolRun run = run_shell(strace_command + source_reads_fail(src, 1) + "\"$KELVARO\" " + shell_quote(src) +
                                    " " + shell_quote(dst) + " 0 300000 100000",
                                fs.outside().path());
  expect_failed_run(run, "300000Error: Could not read file " + src + ": Input/output error.\n\n");
  EXPECT_TRUE(read_file(dst) == original);
  EXPECT_EQ(file_state(dst).blocks, before.blocks)
      << "preallocated pages were given up, or reserved ones kept";
}

// ---------------------------------------------------------------------------
// Full file systems: a reservation that fails changes nothing and keeps
// nothing; without a reservation the copy runs until the space runs out.

// The common set-up: a small tmpfs holding "dst" (64 KiB of pattern), the
// rest of its space taken but `free` bytes.
std::string full_tmpfs_destination(const TestFileSystem& fs, std::uint64_t free) {
  const std::string dst = fs.file("dst");
  write_file(dst, pattern_bytes(0x10000, 2));
  fs.fill_leaving(free);
  return dst;
}

TEST(FullFileSystem, TmpfsReservationFailsAndNothingChanges) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, MiB);
  const std::string dst = full_tmpfs_destination(fs, 256 * 1024);
  const std::string source = pattern_bytes(MiB, 1);
  fs.outside().write("src", source);
  const std::string original = read_file(dst);
  const FileState before = file_state(dst);
  const std::uint64_t free_before = free_blocks(fs.path());

  const ToolRun run = run_tool({"src", dst, "0", "80000", "8000"}, fs.outside().path());
  expect_failed_run(run, "80000" + warning_text + "Error: Could not reserve space in file " +
                             dst + ": No space left on device.\n\n");
  EXPECT_TRUE(read_file(dst) == original);
  EXPECT_EQ(file_state(dst).size, before.size);
  EXPECT_EQ(file_state(dst).blocks, before.blocks);
  EXPECT_EQ(free_blocks(fs.path()), free_before);
}

// Where the file system cannot reserve, the copy runs until the space runs
// out; the length comes back and the bytes written below the old end are
// put back. The kernel copy, the buffered path, and the parallel path
// (whose mapping cannot get a page, and which then writes the rest, its
// parts running out of space in any order), with a block large enough for
// it on any number of CPUs.
TEST(FullFileSystem, TmpfsFillsUpMidCopyWithoutReservation) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  struct Case {
    const char* name;
    std::string injections;
    std::uint64_t block_length;
  };
  const std::string buffered_only = " " + refuse_kernel_copies();
  for (const Case& c : {Case{"kernel copy", "", 0x80000}, Case{"buffered", buffered_only, 0x80000},
                        Case{"parallel", "", copy::parallel_threshold_with_few_workers}}) {
    SCOPED_TRACE(c.name);
    const bool large = c.block_length > MiB;
    KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, large ? 16 * MiB : MiB);
    const std::string dst = full_tmpfs_destination(fs, large ? 4 * MiB : 256 * 1024);
    // The block lies further from where it lands than its length, so the
    // kernel copy and the buffered path copy it front to back.
    const std::uint64_t from = large ? 0x800000 : 0x100000;
    const std::string source = pattern_bytes(to_size(from + c.block_length + MiB), 1);
    fs.outside().write("src", source);
    const std::string original = read_file(dst);
    const FileState before = file_state(dst);

    const ToolRun run = run_shell(strace_command + "-P " + shell_quote(dst) +
                                      " " + inject(Call::fallocate, "error=EOPNOTSUPP") +
                                      c.injections +
                                      " \"$KELVARO\" src " + shell_quote(dst) + " " + hex(from) +
                                      " " + hex(from + c.block_length) + " 8000",
                                  fs.outside().path());
    expect_failed_run(run, hex(c.block_length) + warning_text + "Error: Could not write to file " +
                               dst + ": No space left on device.\n" + as_it_was_line(dst) +
                               "\n");
    EXPECT_TRUE(read_file(dst) == original) << "a byte the run wrote was not put back";
    EXPECT_EQ(file_state(dst).blocks, before.blocks);
  }
}

// ext4 keeps the blocks a failed reservation allocated: past the end of the
// file until the length is set again, and inside holes until punched out.
TEST(FullFileSystem, Ext4ReservationFailsAndEveryBlockIsGivenBack) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  struct Case {
    const char* name;
    std::uint64_t destination_size;  // sparse but for 64 KiB of data at 0
    const char* to;
    bool grows;
  };
  for (const Case& c : {Case{"growing the file", 0x10000, "8000", true},
                        Case{"filling holes inside the file", 80 * MiB, "4000", false}}) {
    SCOPED_TRACE(c.name);
    KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 32 * MiB);
    const std::string dst = fs.file("dst");
    write_file(dst, pattern_bytes(0x10000, 2));
    std::filesystem::resize_file(dst, c.destination_size);
    // A 40 MiB block of data: larger than the file system.
    fs.outside().write("src", pattern_bytes(40 * MiB, 1));
    // Let delayed allocation settle so that the counts compare like with like.
    ASSERT_EQ(run_shell("sync -f " + shell_quote(dst)).exit_code, 0);
    const std::string original = read_file(dst);
    const FileState before = file_state(dst);
    const std::uint64_t free_before = free_blocks(fs.path());

    const ToolRun run = run_tool({"src", dst, "0", "2800000", c.to}, fs.outside().path());
    expect_failed_run(run, std::string("2800000") + (c.grows ? warning_text : "") +
                               "Error: Could not reserve space in file " + dst +
                               ": No space left on device.\n\n");
    EXPECT_TRUE(read_file(dst) == original);
    EXPECT_EQ(file_state(dst).size, before.size);
    EXPECT_EQ(file_state(dst).blocks, before.blocks) << "blocks stayed allocated";
    // The journal may hold a few blocks for a while; a leak is thousands.
    EXPECT_GE(free_blocks(fs.path()) + 16, free_before);
  }
}

// Space the user preallocated in the destination reads as zeros, as holes
// do, but is not the tool's to give back after a failed run. The block
// lands half on preallocated space, half on a real hole, which is all the
// reservation takes.
TEST(Reservation, PreallocatedSpaceInTheDestinationIsKept) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("fallocate");
  ScratchDir dir;
  dir.write("src", pattern_bytes(4 * MiB, 1));
  dir.write("dst", pattern_bytes(0x10000, 2));
  ASSERT_EQ(run_shell("fallocate -l 4MiB dst && truncate -s 8MiB dst && sync -f dst", dir.path())
                .exit_code,
            0);
  // Not read before the run: cached pages over preallocated space count as
  // data to SEEK_HOLE, which would hide the fault.
  std::string original = pattern_bytes(0x10000, 2);
  original.resize(8 * MiB, '\0');
  const FileState before = file_state(dir.file("dst"));

  const ToolRun run = run_shell(strace_command + inject(Call::fallocate, "error=ENOSPC:when=1") +
                                    " \"$KELVARO\" src dst 0 400000 200000",
                                dir.path());
  expect_failed_run(run, "400000Error: Could not reserve space in file dst: No space left "
                         "on device.\n\n");
  EXPECT_TRUE(dir.read("dst") == original);
  EXPECT_EQ(file_state(dir.file("dst")).blocks, before.blocks)
      << "the preallocated space was given up";
}

TEST(ReadOnlyFileSystem, DestinationIsRefusedAndSourceIsCopiedFrom) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  ScratchDir dir;
  const std::string inner = dir.file("inner");
  const std::string view = dir.file("ro");
  std::filesystem::create_directory(inner);
  std::filesystem::create_directory(view);
  const std::string source = pattern_bytes(0x10000, 1);
  const std::string original = pattern_bytes(0x2000, 2);
  write_file(inner + "/src", source);
  write_file(inner + "/dst", original);
  write_file(dir.file("dst"), original);
  std::string error;
  const auto mount =
      ScopedMount::make("mount --bind " + shell_quote(inner) + " " + shell_quote(view) +
                            " && mount -o remount,bind,ro " + shell_quote(view),
                        view, error);
  ASSERT_TRUE(mount) << error;

  const ToolRun refused = run_tool({"ro/src", "ro/dst", "0", "10", "0"}, dir.path());
  expect_failed_run(refused, "\nError: File ro/dst could not be opened: Read-only file system.\n\n");
  EXPECT_TRUE(read_file(inner + "/dst") == original);

  const ToolRun copied = run_tool({"ro/src", "dst", "0", "1000", "800"}, dir.path());
  EXPECT_EQ(copied.exit_code, 0) << copied.out;
  EXPECT_EQ(copied.out, "1000");
  EXPECT_TRUE(read_file(dir.file("dst")) == expected_copy(original, source, 0, 0x1000, 0x800));
}

// ---------------------------------------------------------------------------
// File systems that share extents (XFS, btrfs): a block whose offsets lie
// alike in their blocks is shared, not copied, and needs no space; the
// unaligned head and tail are copied; holes stay holes either way.

struct SharingCase {
  FsKind kind;
  const char* name;
  std::uint64_t start, length, to;
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << fs_name(c.kind) << "_" << c.name; }

std::vector<SharingCase> sharing_cases() {
  std::vector<SharingCase> cases;
  for (FsKind kind : {FsKind::xfs, FsKind::btrfs}) {
    cases.push_back({kind, "WholeAlignedBlock", 0, 96 * MiB, 0});
    cases.push_back({kind, "UnalignedHeadAndTail", 0x1235, 96 * MiB - 0x3000, 0x5235});
  }
  return cases;
}

class SharingTest : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SharingTest, TakesNoSpaceForTheSharedPart) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const SharingCase& c = GetParam();
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::block_sharing);
  KELVARO_MOUNT_OR_SKIP(fs, c.kind, 400 * MiB);
  const std::string src = fs.file("src");
  const std::string dst = fs.file("dst");
  // Data, a hole of 8 MiB in the middle, data.
  std::string source = pattern_bytes(96 * MiB, 1);
  std::fill(source.begin() + 40 * MiB, source.begin() + 48 * MiB, '\0');
  write_file(src, source);
  {
    const int fd = ::open(src.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 40 * MiB, 8 * MiB), 0);
    ::close(fd);
  }
  write_file(dst, "");
  ASSERT_EQ(run_shell("sync").exit_code, 0);
  // Less room than the block's data would take.
  fs.fill_leaving(32 * MiB);
  // btrfs counts the filler as taken only once it is committed.
  ASSERT_EQ(run_shell("sync").exit_code, 0);
  const std::uint64_t free_before = fs.available();
  ASSERT_LT(free_before, 64 * MiB);

  const ToolRun run =
      run_tool({src, dst, hex(c.start), hex(c.start + c.length), hex(c.to)}, fs.outside().path());

  EXPECT_EQ(run.out, hex(c.length) + warning_text);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(read_file(dst) == expected_copy("", source, c.start, c.length, c.to))
      << "the destination differs from a copy through a buffer";
  ASSERT_EQ(run_shell("sync").exit_code, 0);
  EXPECT_GE(fs.available() + 2 * MiB, free_before) << "the block took space";
  // The source's hole, where it landed.
  const int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t data = ::lseek(fd, static_cast<off_t>(c.to + 44 * MiB - c.start), SEEK_DATA);
  ::close(fd);
  EXPECT_GT(data, static_cast<off_t>(c.to + 44 * MiB - c.start)) << "the hole was filled";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SharingTest, ::testing::ValuesIn(sharing_cases()),
                         [](const auto& param_info) {
                           return std::string(fs_name(param_info.param.kind)) + "_" +
                                  param_info.param.name;
                         });

// ---------------------------------------------------------------------------
// Where the source's holes land on space the user preallocated in the
// destination, that space stays: it reads as zero bytes already, also when
// its pages are cached (which SEEK_DATA counts as data) and where the
// block is shared rather than copied (XFS, btrfs).

class PreallocatedLandingTest : public ::testing::TestWithParam<FsKind> {};

TEST_P(PreallocatedLandingTest, HolesLandingOnPreallocatedSpaceKeepIt) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const FsKind kind = GetParam();
  KELVARO_MOUNT_OR_SKIP(fs, kind, 400 * MiB);
  const std::string dst = fs.file("dst");
  const std::string src = fs.file("src");
  std::string original = pattern_bytes(16 * MiB, 2);
  write_file(dst, original);
  // [4 MiB, 12 MiB) of the destination: preallocated, reading as zeros.
  ASSERT_EQ(run_shell("fallocate -p -o 4M -l 8M " + shell_quote(dst) + " && fallocate -o 4M -l 8M " +
                      shell_quote(dst) + " && sync && cat " + shell_quote(dst) + " >/dev/null")
                .exit_code,
            0);
  std::fill(original.begin() + 4 * MiB, original.begin() + 12 * MiB, '\0');
  // An 8 MiB source with data only at [3 MiB, 4 MiB).
  const std::string data = pattern_bytes(MiB, 3);
  std::string source(8 * MiB, '\0');
  source.replace(3 * MiB, MiB, data);
  write_file(src, "");
  ASSERT_EQ(::truncate(src.c_str(), 8 * MiB), 0);
  {
    const int fd = ::open(src.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 3 * MiB), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  ASSERT_EQ(run_shell("sync").exit_code, 0);
  const FileState before = file_state(dst);

  const ToolRun run = run_tool({src, dst, "0", "800000", "400000"}, fs.outside().path());

  EXPECT_EQ(run.out, "800000");
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(read_file(dst) == expected_copy(original, source, 0, 8 * MiB, 4 * MiB));
  ASSERT_EQ(run_shell("sync").exit_code, 0);
  expect_space_kept(before, file_state(dst));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PreallocatedLandingTest,
                         ::testing::Values(FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs),
                         [](const auto& param_info) { return std::string(fs_name(param_info.param)); });

// The parallel path takes no block outside the block's range: a write
// through its mapping would allocate all of a page-cache page, which is a
// 2 MiB folio on ext4 and spans several blocks where blocks are smaller
// than a page; the pieces at the ends are written with pwrite. The block
// is large enough for the parallel path on any number of CPUs.
struct OutsideCase {
  const char* name;
  const char* mkfs_options;
  std::uint64_t to;
  bool destination_cached;  // read first, so that its pages are large folios
};

void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class OutsideTest : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(OutsideTest, ParallelCopyTakesNoBlockOutsideTheRange) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const OutsideCase& c = GetParam();
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 256 * MiB, c.mkfs_options);
  const std::string dst = fs.file("dst");
  constexpr std::uint64_t length = copy::parallel_threshold_with_few_workers;
  // Past the block's end, data only in its first 1 KiB.
  write_file(dst, pattern_bytes(1024, 2));
  ASSERT_EQ(::truncate(dst.c_str(), static_cast<off_t>(length + 8 * MiB)), 0);
  if (c.destination_cached) (void)read_file(dst);
  fs.outside().write("src", pattern_bytes(length, 1));
  const std::uint64_t block_size =
      std::string(c.mkfs_options).find("1024") != std::string::npos ? 1024 : 4096;

  const ToolRun run = run_tool({"src", dst, "0", hex(length), hex(c.to)}, fs.outside().path());

  EXPECT_EQ(run.out, hex(length));
  ASSERT_EQ(run.exit_code, 0);
  for (const ReportedRange& range : allocated_ranges(dst)) {
    // The data's block is [0, block_size); nothing between it and the range.
    EXPECT_TRUE(std::max(range.begin, block_size) >= std::min(range.end, c.to))
        << "a block before the range was taken: " << hex(range.begin) << "-" << hex(range.end);
    EXPECT_LE(range.end, (c.to + length + block_size - 1) / block_size * block_size)
        << "a block after the range was taken";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ext4, OutsideTest,
    ::testing::Values(OutsideCase{"SmallBlocks", "-b 1024", 0xc00, false},
                      OutsideCase{"PageBlocks", "-b 4096", 0x3000, false},
                      OutsideCase{"PageBlocksCached", "-b 4096", 0x101000, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A source hole that lands on data just written, still in memory, reads as
// zero bytes afterwards: btrfs lists such data as delayed even after a
// flush, and delayed extents may hold data, so they are punched too. Run
// many times, since that is not every time.
class HoleOnFreshDataTest : public ::testing::TestWithParam<FsKind> {};

TEST_P(HoleOnFreshDataTest, ReadsAsZeroBytes) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_MOUNT_OR_SKIP(fs, GetParam(), 400 * MiB);
  const std::string src = fs.file("src");
  const std::string dst = fs.file("dst");
  write_file(src, "");
  ASSERT_EQ(::truncate(src.c_str(), 8 * MiB), 0);
  for (int round = 0; round < 48; ++round) {
    write_file(dst, pattern_bytes(8 * MiB, static_cast<unsigned>(round)));
    const ToolRun run = run_tool({src, dst, "0", "800000", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    if (read_file(dst) != std::string(8 * MiB, '\0')) {
      ADD_FAILURE() << "round " << round << ": data under the source's hole is still there";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HoleOnFreshDataTest,
                         ::testing::Values(FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs),
                         [](const auto& param_info) { return std::string(fs_name(param_info.param)); });

// A reservation finds the holes inside the destination also where space
// preallocated past its end makes its allocation look as large as its
// length, and fails before anything is written.
class HolesBesidePreallocationTest : public ::testing::TestWithParam<FsKind> {};

TEST_P(HolesBesidePreallocationTest, ReservationFailsBeforeWriting) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_MOUNT_OR_SKIP(fs, GetParam(), 64 * MiB);
  const std::string dst = fs.file("dst");
  // 10 MiB of data, a 30 MiB hole, and 30 MiB preallocated past the end:
  // allocated as much as the 40 MiB length.
  write_file(dst, pattern_bytes(10 * MiB, 2));
  ASSERT_EQ(::truncate(dst.c_str(), 40 * MiB), 0);
  ASSERT_EQ(run_shell("fallocate -n -o 40M -l 30M " + shell_quote(dst) + " && sync").exit_code, 0);
  fs.outside().write("src", pattern_bytes(40 * MiB, 1));
  fs.fill_leaving(2 * MiB);
  const std::string original = read_file(dst);

  const ToolRun run = run_tool({"src", dst, "0", "2800000", "0"}, fs.outside().path());

  expect_failed_run(run, "2800000Error: Could not reserve space in file " + dst +
                             ": No space left on device.\n\n");
  EXPECT_TRUE(read_file(dst) == original) << "bytes were overwritten before the space ran out";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HolesBesidePreallocationTest,
                         ::testing::Values(FsKind::ext4, FsKind::tmpfs),
                         [](const auto& param_info) { return std::string(fs_name(param_info.param)); });


// ---------------------------------------------------------------------------
// A run stopped by a signal gives back all the space past the end that
// setting the length back frees: the 200 MiB preallocated there before the
// run, far more than one step of a reservation, come back in full.

class StoppedPastEndTest : public ::testing::TestWithParam<FsKind> {};

TEST_P(StoppedPastEndTest, SignalLeavesThePreallocationWhole) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  // Setting the length back frees the space past the end, which only a
  // reservation can allocate again.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_MOUNT_OR_SKIP(fs, GetParam(), 1024 * MiB);
  const std::string dst = fs.file("d");
  write_file(dst, pattern_bytes(10 * MiB, 2));
  ASSERT_EQ(run_shell("fallocate -n -o 10M -l 200M " + shell_quote(dst) + " && sync").exit_code, 0);
  const std::string original = read_file(dst);
  const FileState before = file_state(dst);
  ASSERT_GE(before.blocks, 210 * MiB / 512) << "the preallocation did not take";
  fs.outside().write("src", pattern_bytes(384 * MiB, 1));

  // Stopped once the run has begun to reserve space past the old end.
  RunSettings settings;
  settings.signal = SIGINT;
  settings.signal_when = [&] { return file_state(dst).blocks > before.blocks; };
  const ToolRun run = run_shell("exec \"$KELVARO\" src " + shell_quote(dst) + " 0 18000000 0",
                                fs.outside().path(), settings);

  ASSERT_TRUE(run.signalled);
  EXPECT_EQ(run.signal, SIGINT) << run.out;
  EXPECT_NE(run.out.find("Error: Copy to file " + dst + " was interrupted by SIGINT.\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Could not"), std::string::npos) << run.out;
  expect_only_reported_bytes_changed(read_file(dst), original,
                                     expected_copy(original, pattern_bytes(384 * MiB, 1), 0,
                                                   original.size(), 0),
                                     reported_range(run.out));
  const FileState after = file_state(dst);
  EXPECT_EQ(after.size, before.size);
  expect_space_kept(before, after);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, StoppedPastEndTest,
                         ::testing::Values(FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs),
                         [](const auto& param_info) { return std::string(fs_name(param_info.param)); });

// ---------------------------------------------------------------------------
// A failed run gives back the whole blocks it allocated in a hole, also
// where the block begins or ends inside one of them: a hole of 1 MiB at
// the start of the destination, filled from byte 0x20 on.

enum class HoleFailure { copy_fails, space_runs_out };

struct HoleEdgeCase {
  FsKind kind;
  HoleFailure failure;
};

std::string case_name(const HoleEdgeCase& c) {
  return std::string(fs_name(c.kind)) +
         (c.failure == HoleFailure::copy_fails ? "_CopyFails" : "_SpaceRunsOut");
}

void PrintTo(const HoleEdgeCase& c, std::ostream* os) { *os << case_name(c); }

class HoleEdgeTest : public ::testing::TestWithParam<HoleEdgeCase> {};

TEST_P(HoleEdgeTest, NoBlockStaysAllocatedAtTheEdges) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const HoleEdgeCase& c = GetParam();
  // Without a reservation the run fills the hole until the space runs out,
  // and the bytes it wrote stay, as its report says.
  if (c.failure == HoleFailure::space_runs_out) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  }
  KELVARO_REQUIRE_PROGRAM("strace");
  // No blocks kept for root, who runs the tests: the space must run out.
  KELVARO_MOUNT_OR_SKIP(fs, c.kind, 400 * MiB, c.kind == FsKind::ext4 ? "-m 0" : "");
  const std::string dst = fs.file("d");
  std::string original = pattern_bytes(3 * MiB, 2);
  write_file(dst, original);
  ASSERT_EQ(run_shell("fallocate -p -o 0 -l 1M " + shell_quote(dst) + " && sync").exit_code, 0);
  std::fill(original.begin(), original.begin() + MiB, '\0');
  const FileState before = file_state(dst);
  const std::string src = real_path(fs.outside().path()) + "/s";
  write_file(src, pattern_bytes(8 * MiB, 1));

  ToolRun run;
  if (c.failure == HoleFailure::copy_fails) {
    // Every way of copying fails at once, after the reservation.
    run = run_shell(strace_command + "-P " + shell_quote(dst) + " " +
                        inject(Call::copy_file_range, "error=EIO") + " " +
                        inject(Call::sendfile, "error=EIO") + " " +
                        inject(Call::pwrite, "error=EIO") + " \"$KELVARO\" " +
                        shell_quote(src) + " " + shell_quote(dst) + " 10 200010 20",
                    fs.outside().path());
  } else {
    fs.fill_leaving(256 * 1024);
    // The hole alone needs more than is left.
    run = run_tool({src, dst, "10", "100010", "20"}, fs.outside().path());
  }
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.signal, 0);
  EXPECT_TRUE(read_file(dst) == original);
  const FileState after = file_state(dst);
  EXPECT_EQ(after.size, before.size);
  expect_space_kept(before, after);
  // tmpfs keeps no extent list, and no bookkeeping blocks either: the count
  // shows one page kept.
  if (c.kind == FsKind::tmpfs) {
    EXPECT_EQ(after.blocks, before.blocks);
  } else {
    for (const ReportedRange& range : allocated_ranges(dst)) {
      EXPECT_GE(range.begin, MiB) << "a block of the hole stayed allocated: " << hex(range.begin)
                                  << "-" << hex(range.end);
    }
  }
}

std::vector<HoleEdgeCase> hole_edge_cases() {
  std::vector<HoleEdgeCase> cases;
  for (FsKind kind : {FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs}) {
    for (HoleFailure failure : {HoleFailure::copy_fails, HoleFailure::space_runs_out}) {
      cases.push_back({kind, failure});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HoleEdgeTest, ::testing::ValuesIn(hole_edge_cases()),
                         [](const auto& param_info) { return case_name(param_info.param); });

// Bytes that another writer puts into a hole the run reserved, while the
// run goes on, stay when the run fails: in the hole's first block, before
// the block's 0x20, and deep inside the landing, where the run never
// wrote. Neither is the run's to give back.
struct OtherWriterCase {
  const char* name;
  FsKind kind;
  std::uint64_t at;
};

void PrintTo(const OtherWriterCase& c, std::ostream* os) { *os << c.name; }

class OtherWriterTest : public ::testing::TestWithParam<OtherWriterCase> {};

TEST_P(OtherWriterTest, ItsBytesInAReservedHoleStay) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const OtherWriterCase& c = GetParam();
  // The other writer waits for the reservation to show.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, c.kind, 64 * MiB);
  const std::string dst = fs.file("d");
  std::string original = pattern_bytes(3 * MiB, 2);
  write_file(dst, original);
  ASSERT_EQ(run_shell("fallocate -p -o 0 -l 1M " + shell_quote(dst) + " && sync").exit_code, 0);
  std::fill(original.begin(), original.begin() + MiB, '\0');
  const std::string src = real_path(fs.outside().path()) + "/s";
  write_file(src, pattern_bytes(8 * MiB, 1));
  const FileState before = file_state(dst);

  // The copy fails after a second's delay; once the reservation shows,
  // the other writer puts its bytes in.
  const std::string bytes = "OTHER WRITER";
  const ToolRun run = run_shell(
      strace_command + "-P " + shell_quote(dst) + " " +
          inject(Call::copy_file_range, "error=EIO:delay_enter=1000000") + " " +
          inject(Call::sendfile, "error=EIO") + " " + inject(Call::pwrite, "error=EIO") +
          " \"$KELVARO\" " + shell_quote(src) + " " + shell_quote(dst) +
          " 10 200010 20 > out & while [ \"$(stat -c %b " + shell_quote(dst) + ")\" -le " +
          std::to_string(before.blocks) + " ]; do sleep 0.01; done; printf '" + bytes +
          "' | dd of=" + shell_quote(dst) + " bs=1 seek=" + std::to_string(c.at) +
          " conv=notrunc status=none; wait $!; status=$?; cat out; exit $status",
      fs.outside().path());
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(reported_range(run.out).begin, reported_range(run.out).end)
      << "the run wrote nothing, yet reports a range: " << run.out;
  original.replace(to_size(c.at), bytes.size(), bytes);
  EXPECT_TRUE(read_file(dst) == original) << "the other writer's bytes were given back";
  // The rest of what the run reserved is given back: at most the other
  // writer's blocks stay.
  EXPECT_LE(file_state(dst).blocks, before.blocks + 2 * 4096 / 512 + 16);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, OtherWriterTest,
    ::testing::Values(OtherWriterCase{"Ext4EdgeBlock", FsKind::ext4, 4},
                      OtherWriterCase{"Ext4InsideTheLanding", FsKind::ext4, 0x80000},
                      OtherWriterCase{"TmpfsEdgeBlock", FsKind::tmpfs, 4},
                      OtherWriterCase{"TmpfsInsideTheLanding", FsKind::tmpfs, 0x80000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The block that holds an unaligned old end lies partly inside the old
// length, where setting the length back does not free it; a run that
// fails gives it back as the hole it was, and the user's preallocation
// past the end comes back where it was. A 10000-byte file with 1 MiB
// preallocated from 12288 on; the block lands at its end.
class StraddlingEndTest : public ::testing::TestWithParam<FsKind> {};

TEST_P(StraddlingEndTest, FailedRunKeepsTheSpaceAsItWas) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  // Setting the length back frees the preallocation past the end, which
  // only a reservation can allocate again.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_MOUNT_OR_SKIP(fs, GetParam(), 400 * MiB);
  const std::string dst = fs.file("d");
  write_file(dst, pattern_bytes(4096, 2));
  ASSERT_EQ(run_shell("truncate -s 10000 " + shell_quote(dst) + " && fallocate -n -o 12288 -l 1M " +
                      shell_quote(dst) + " && sync")
                .exit_code,
            0);
  const std::string original = read_file(dst);
  const std::vector<ReportedRange> allocated_before = allocated_ranges(dst);
  const FileState before = file_state(dst);
  const std::string src = real_path(fs.outside().path()) + "/s";
  write_file(src, pattern_bytes(4 * MiB, 1));

  const ToolRun run = run_shell(strace_command + "-P " + shell_quote(dst) + " " +
                                    inject(Call::copy_file_range, "error=EIO") + " " +
                                    inject(Call::sendfile, "error=EIO") + " " +
                                    inject(Call::pwrite, "error=EIO") + " \"$KELVARO\" " +
                                    shell_quote(src) + " " + shell_quote(dst) + " 0 100000 2710",
                                fs.outside().path());
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_TRUE(read_file(dst) == original);
  const FileState after = file_state(dst);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.blocks, before.blocks);
  if (GetParam() != FsKind::tmpfs) {
    const std::vector<ReportedRange> allocated_after = allocated_ranges(dst);
    ASSERT_EQ(allocated_after.size(), allocated_before.size());
    for (std::size_t i = 0; i < allocated_after.size(); ++i) {
      EXPECT_EQ(allocated_after[i].begin, allocated_before[i].begin);
      EXPECT_EQ(allocated_after[i].end, allocated_before[i].end);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, StraddlingEndTest,
                         ::testing::Values(FsKind::ext4, FsKind::xfs, FsKind::tmpfs),
                         [](const auto& param_info) { return std::string(fs_name(param_info.param)); });

// XFS with an extent size hint allocates whole 1 MiB extents, also past
// the end of a file whose hole near its end a run reserves: a run that
// fails sets the length again so that none of that stays.
TEST(ExtentSizeHint, XfsFailedRunTakesNoSpacePastTheEnd) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  // Without the hint the tool gives back only the blocks it reserved.
  KELVARO_REQUIRE_NATIVE_TOOL("it needs the extent size hint (FS_IOC_FSGETXATTR), which "
                              "qemu-user 7.2 answers with ENOSYS");
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("xfs_io");
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::xfs, 400 * MiB);
  const std::string dst = fs.file("d");
  write_file(dst, "");
  ASSERT_EQ(run_shell("xfs_io -c 'extsize 1m' " + shell_quote(dst) + " && truncate -s 10485760 " +
                      shell_quote(dst) + " && printf x | dd of=" + shell_quote(dst) +
                      " bs=1 seek=0 conv=notrunc status=none && sync")
                .exit_code,
            0);
  const FileState before = file_state(dst);
  const std::string src = real_path(fs.outside().path()) + "/s";
  write_file(src, pattern_bytes(MiB, 1));

  // 4 KiB at 4 KiB below the end: the reservation takes the whole last
  // extent of 1 MiB, and on past the end.
  const ToolRun run = run_shell(strace_command + "-P " + shell_quote(dst) + " " +
                                    inject(Call::copy_file_range, "error=EIO") + " " +
                                    inject(Call::sendfile, "error=EIO") + " " +
                                    inject(Call::pwrite, "error=EIO") + " \"$KELVARO\" " +
                                    shell_quote(src) + " " + shell_quote(dst) + " 0 1000 9ff000",
                                fs.outside().path());
  EXPECT_EQ(run.exit_code, 1) << run.out;
  const FileState after = file_state(dst);
  EXPECT_EQ(after.size, before.size);
  for (const ReportedRange& range : allocated_ranges(dst)) {
    EXPECT_LE(range.end, 10485760u) << "space past the end stayed: " << hex(range.begin) << "-"
                                    << hex(range.end);
  }
  expect_space_kept(before, after);
}

}  // namespace
}  // namespace kelvaro::testing
