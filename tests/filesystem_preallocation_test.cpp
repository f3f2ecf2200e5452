// Space the user preallocated in the destination, past its end (fallocate
// --keep-size, as for a disk image) or inside its length, on loop-mounted
// ext4, XFS and btrfs and on tmpfs: a run that fails or is stopped gives
// back exactly the space it took and keeps that, and a source's holes
// that land on it leave it allocated.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystem_suites.h"
#include "filesystems.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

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

}  // namespace
}  // namespace kelvaro::testing
