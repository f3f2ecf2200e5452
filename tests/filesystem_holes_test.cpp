// Holes in the destination, on loop-mounted ext4, XFS and btrfs and on
// tmpfs: a failed run gives back every block it allocated in a hole, at
// its edges, at an unaligned end and past the end, and keeps what another
// writer put there; a reservation finds the holes beside a preallocation;
// the parallel path allocates no block outside the range; a source's hole
// reads as zero bytes over data just written.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystem_suites.h"
#include "filesystems.h"
#include "methods.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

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
