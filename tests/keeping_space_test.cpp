// The keeping where room is short: a write that runs out of space is put
// back, a reservation taken in steps is given back step by step, keeping
// never makes a run fail that would have succeeded on a nearly full file
// system, a landing shared with the source is shared back, and what a FUSE
// file system does with the bytes put back reaches the file or is reported.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "checks.h"
#include "keeping_cases.h"
#include "failing_fuse.h"
#include "filesystems.h"
#include "methods.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

using namespace keeping;

// ---------------------------------------------------------------------------
// A full disk, on every build: where the system reserves the block's space
// first, the run fails before it writes; elsewhere (the POSIX and Windows
// builds) the write fails part way, past the old end, and what the run
// wrote below it is put back.

TEST(FullDisk, WriteThatRunsOutOfSpaceIsPutBack) {
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::tmpfs, 8 * MiB);
  const std::string source = pattern_bytes(3 * MiB, 1);
  const std::string original = pattern_bytes(4 * MiB, 2);
  write_file(fs.file("src"), source);
  write_file(fs.file("dst"), original);
  // What is left, about 1 MiB, does not hold the 1.5 MiB the block adds.
  ASSERT_LT(fs.available(), 3 * MiB / 2);
  const std::uint64_t to = 5 * MiB / 2;

  const ToolRun run = run_tool({"src", "dst", "0", hex(3 * MiB), hex(to)}, fs.path());

  const std::string printed = hex(3 * MiB) + warning_text;
  if (tool_has(Interface::reservations)) {
    expect_failed_run(run, printed + "Error: Could not reserve space in file dst: No space left "
                                     "on device.\n\n");
  } else {
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n', printed.size()) + 1),
              printed + "Error: Could not write to file dst: No space left on device.\n");
    EXPECT_NE(run.out.find(as_it_was_line("dst")), std::string::npos) << run.out;
  }
  EXPECT_TRUE(read_file(fs.file("dst")) == original) << "a byte the run wrote was not put back";
}

// On btrfs every overwrite takes new blocks, so bytes written over data
// cannot be written back once the copy has run out of room: they are kept
// by sharing, whatever the landing's size, and shared back. Sizes below and
// above what is otherwise kept in memory.
class OverwriteOutOfRoomTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(OverwriteOutOfRoomTest, BtrfsPutsBackBySharing) {
  // Without sharing (the POSIX build), what was copied aside cannot go
  // back either, and the report says so.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::block_sharing);
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::btrfs, 320 * MiB);
  const std::uint64_t length = GetParam();
  const std::string source = pattern_bytes(4 * MiB, 1);
  const std::string original = pattern_bytes(8 * MiB, 2);
  write_file(fs.file("src"), source);
  write_file(fs.file("dst"), original);
  ::sync();
  fs.fill_leaving(MiB / 2);
  ::sync();

  const ToolRun run = run_tool({"src", "dst", "1001", hex(0x1001 + length), "3"}, fs.path());

  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.out, hex(length) + "Error: Could not write to file dst: No space left on device.\n" +
                         as_it_was_line("dst") + "\n");
  EXPECT_TRUE(read_file(fs.file("dst")) == original) << "a byte the run wrote was not put back";
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverwriteOutOfRoomTest, ::testing::Values(MiB, 3 * MiB),
                         [](const auto& param_info) {
                           return param_info.param == MiB ? std::string("InMemorySize")
                                                          : std::string("AsideSize");
                         });

// ---------------------------------------------------------------------------
// A block whose space is reserved in more than one step (64 MiB at a time)
// over one hole of the destination: a failed run gives all of it back,
// wherever in a page the block begins. On tmpfs the run proves a page its
// own by the space each call adds, which a page split between two calls
// would not show. The source is cut short after the first write.

struct StepCase {
  const char* name;
  Where where;
  std::uint64_t to;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ReservedInStepsTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(ReservedInStepsTest, FailedRunGivesBackEveryStep) {
  const StepCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::hole_punching);
  KELVARO_REQUIRE_PROGRAM("taskset");
  if (const std::string why = why_no_file_system(fs_kind(c.where)); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TestFileSystem fs(fs_kind(c.where), 512 * MiB);
  ASSERT_TRUE(fs.mounted()) << fs.error();
  const std::uint64_t length = 80 * MiB;
  write_file(fs.file("src"), pattern_bytes(to_size(length), 1));
  // All of it a hole.
  {
    const int fd = ::open(fs.file("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(2 * length)), 0);
    ::close(fd);
  }
  const FileState before = settled_state(fs.file("dst"));
  // Through pwrite alone, piece after piece, so that the source is cut
  // before its second piece is read.
  const std::string command =
      on_one_cpu() + " " +
      shim_command("KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_NO_MAPPING=1 "
                   "KELVARO_SHIM_SHRINK_PATH=src KELVARO_SHIM_SHRINK_TO=" +
                   std::to_string(4 * MiB)) +
      " src dst 0 " + hex(length) + " " + hex(c.to);

  const ToolRun run = run_shell(command, fs.path());

  expect_failed_run(run, hex(length) +
                             "Error: Could not read file src: it ended before the end of the "
                             "block.\n" +
                             as_it_was_line("dst") + "\n");
  const FileState after = settled_state(fs.file("dst"));
  EXPECT_EQ(after.size, before.size);
  if (c.where == Where::tmpfs) {
    EXPECT_EQ(after.blocks, before.blocks) << "space the run reserved was kept";
  } else {
    expect_space_kept(before, after);
  }
  EXPECT_TRUE(read_file(fs.file("dst")) == std::string(to_size(2 * length), '\0'))
      << "a byte the run wrote was not put back";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReservedInStepsTest,
    ::testing::Values(StepCase{"TmpfsFromAPageBoundary", Where::tmpfs, 0x1000},
                      StepCase{"TmpfsFromInsideAPage", Where::tmpfs, 0x123},
                      StepCase{"TmpfsFromInsideAPageNearItsEnd", Where::tmpfs, 0xfff},
                      StepCase{"Ext4FromInsideABlock", Where::ext4, 0x123}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Nearly full file systems. Keeping must not make a run fail that would
// succeed without it: where the old blocks, held while the copy writes
// beside them, or the copy aside on the destination's own file system,
// would not fit beside what the copy needs, less is kept, and a failed
// run says so. The block (40 MiB) lands over data; the copy writes it
// (its offsets lie differently in their blocks), through the buffered
// method on one CPU, and fails, where it does, at its 80th write of 160.

struct FullCase {
  const char* name;
  Where where;
  std::uint64_t free;  // what the file system has left before the run
  // /tmp, where the copy aside goes, lies on the destination's file
  // system (bound over it in a mount namespace of the run's own).
  bool tmp_beside;
  // Memory is short: the old bytes are copied aside, not kept in memory.
  bool memory_short;
  bool fails;
  bool kept;  // where it fails: the old bytes were kept
  // Where the block lands: over data, or half of it past the end, which
  // takes room of its own.
  std::uint64_t to = 0x3579;
  // The case counts on the old bytes kept in memory.
  bool in_memory = false;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

const FullCase full_cases[] = {
    // XFS overwrites data in place: shared, the old blocks would need the
    // room the copy lacks; they are kept in memory instead, or where memory
    // is short, copied aside to /tmp.
    {"XfsSucceeds", Where::xfs, 24 * MiB, false, false, false, true},
    {"XfsFailsAndPutsBack", Where::xfs, 24 * MiB, false, false, true, true},
    {"XfsFailsAndPutsBackFromFiles", Where::xfs, 24 * MiB, false, true, true, true},
    // btrfs writes every block anew anyway: with room for that, sharing
    // fits beside.
    {"BtrfsSucceeds", Where::btrfs, 60 * MiB, false, false, false, true},
    {"BtrfsFailsAndPutsBack", Where::btrfs, 60 * MiB, false, false, true, true},
    // The copy aside on the destination's file system: kept where it fits
    // beside the copy, not kept where it does not.
    {"Ext4TmpBesideWithRoom", Where::ext4, 48 * MiB, true, true, true, true},
    {"Ext4TmpBesideSucceeds", Where::ext4, 24 * MiB, true, true, false, false},
    {"Ext4TmpBesideWithoutRoom", Where::ext4, 24 * MiB, true, true, true, false},
    // Growing the file by 20 MiB: 20 MiB kept aside would not leave room
    // for it.
    {"Ext4TmpBesideGrowingSucceeds", Where::ext4, 30 * MiB, true, true, false, false,
     44 * MiB + 0x3579},
    // Kept in memory, the old bytes take no room there at all.
    {"Ext4WithoutRoomKeptInMemory", Where::ext4, 24 * MiB, true, false, true, true, 0x3579, true},
};

class NearlyFullTest : public ::testing::TestWithParam<FullCase> {};

TEST_P(NearlyFullTest, KeepingNeverMakesARunFail) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const FullCase& c = GetParam();
  if (c.tmp_beside) {
    KELVARO_REQUIRE_PROGRAM("unshare");
  }
  if (c.in_memory) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::available_memory);
  }
  // XFS wants 300 MiB at least.
  KELVARO_MOUNT_OR_SKIP(fs, fs_kind(c.where), 320 * MiB);
  constexpr std::uint64_t length = 40 * MiB;
  const std::uint64_t start = 0x1235;
  const std::uint64_t to = c.to;
  const std::string source = pattern_bytes(48 * MiB, 1);
  const std::string original = pattern_bytes(64 * MiB, 2);
  write_file(fs.file("src"), source);
  write_file(fs.file("dst"), original);
  std::filesystem::create_directory(fs.file("tmp"));
  ::sync();
  fs.fill_leaving(c.free);
  ::sync();
  const ScratchDir scratch;
  const std::string trace = real_path(scratch.path()) + "/trace";
  // Where /tmp is bound over, the files are reached through a view of the
  // file system outside /tmp, and the trace through a descriptor opened
  // first: the paths under /tmp are out of reach there.
  const ScratchDir view("/dev/shm");
  const std::string at = c.tmp_beside ? real_path(view.path()) : fs.path();
  // The build tree may lie under /tmp too: the tool runs from copies.
  const ScratchDir binaries("/dev/shm");
  const std::string settings =
      "KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_MAX_TRANSFER=" + std::to_string(transfer_limit) +
      (c.memory_short ? " " + memory_short : "");
  const std::string run_it =
      "cd " + shell_quote(at) + " && exec strace -f -qq -o /dev/fd/3 -P " +
      shell_quote(at + "/dst") + " " +
      std::string(c.fails ? inject(Call::pwrite, "error=EIO:when=80") : "") + " " +
      on_one_cpu() + " " +
      (c.tmp_beside ? shim_command_from(binaries.path(), settings) : shim_command(settings)) +
      " src dst " + hex(start) + " " + hex(start + length) + " " + hex(to);
  std::string command = "exec 3>" + shell_quote(trace) + " && ";
  if (c.tmp_beside) {
    command = "unshare -m --propagation private sh -c " +
              shell_quote(command + "mount --bind " + shell_quote(fs.path()) + " " +
                          shell_quote(at) + " && mount --bind " + shell_quote(at + "/tmp") +
                          " /tmp && " + run_it);
  } else {
    command += run_it;
  }
  const ToolRun run = run_shell(no_leak_check_under_ptrace + command, fs.path());

  const std::string after = read_file(fs.file("dst"));
  const std::string copied = expected_copy(original, source, start, length, to);
  if (!c.fails) {
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, hex(length) + (to + length > original.size() ? warning_text : ""));
    EXPECT_TRUE(after == copied) << "the block was not copied";
    return;
  }
  EXPECT_NE(read_file(trace).find("(INJECTED)"), std::string::npos) << "strace injected nothing";
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const std::string failure = hex(length) + "Error: Could not write to file dst: Input/output error.\n";
  if (c.kept) {
    EXPECT_EQ(run.out, failure + as_it_was_line("dst") + "\n");
    EXPECT_TRUE(after == original) << "a byte the run changed was not put back";
  } else {
    EXPECT_EQ(run.out.substr(0, run.out.find("Bytes ")),
              failure + "Error: Could not keep the original bytes of file dst: No space left on "
                        "device.\n");
    const ReportedRange reported = reported_range(run.out);
    EXPECT_LT(reported.begin, reported.end) << run.out;
    expect_only_reported_bytes_changed(after, original, copied, reported);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NearlyFullTest, ::testing::ValuesIn(full_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A block the copy shares with the source (XFS, btrfs: offsets alike in
// their blocks), then fails to write an edge of: the landing's old blocks
// are shared back.

class SharedCopyTest : public ::testing::TestWithParam<Where> {};

TEST_P(SharedCopyTest, SharedLandingIsSharedBack) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::block_sharing);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const Where where = GetParam();
  KELVARO_MOUNT_OR_SKIP(fs, fs_kind(where), 320 * MiB);
  const std::uint64_t start = 0x1123;
  const std::uint64_t to = 0x3123;
  const std::uint64_t length = 24 * MiB + 0x456;
  const std::string original = pattern_bytes(32 * MiB, 2);
  write_file(fs.file("src"), pattern_bytes(32 * MiB, 1));
  write_file(fs.file("dst"), original);
  ::sync();
  TestFileSystem* remounted = where == Where::xfs ? const_cast<TestFileSystem*>(&fs) : nullptr;
  const FileState before = settled_state(fs.file("dst"), remounted);
  const std::uint64_t extents_before = extent_bytes(fs.file("dst"));
  const ScratchDir scratch;
  const std::string trace = real_path(scratch.path()) + "/trace";

  // The head edge is the first write, the tail edge the second (on one
  // CPU: strace counts the calls of each thread apart).
  const ToolRun run = run_shell(
      no_leak_check_under_ptrace + "strace -f -qq -o " +
          shell_quote(trace) + " -P " + shell_quote(fs.file("dst")) + " " +
          inject(Call::pwrite, "error=EIO:when=2") + " " + refuse_kernel_copies() +
          " " + on_one_cpu() + " \"$KELVARO\" src dst " + hex(start) + " " +
          hex(start + length) + " " + hex(to),
      fs.path());

  EXPECT_NE(read_file(trace).find("FICLONERANGE"), std::string::npos)
      << "the copy shared nothing; the case tests nothing";
  expect_failed_run(run, hex(length) + "Error: Could not write to file dst: Input/output error.\n" +
                             as_it_was_line("dst") + "\n");
  EXPECT_TRUE(read_file(fs.file("dst")) == original) << "a byte the run changed was not put back";
  const FileState after = settled_state(fs.file("dst"), remounted);
  if (where == Where::xfs) {
    // The edges written over shared blocks make XFS stage copy-on-write
    // blocks, which st_blocks counts (extent_bytes).
    EXPECT_EQ(extent_bytes(fs.file("dst")), extents_before);
    EXPECT_GE(after.blocks, before.blocks);
  } else {
    EXPECT_EQ(after.blocks, before.blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SharedCopyTest, ::testing::Values(Where::xfs, Where::btrfs),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

// ---------------------------------------------------------------------------
// A destination on a FUSE file system, whose daemon receives what is
// written only when the pages are written back, as the file closes: what
// was put back reaches it; where that write-back fails, the report says
// that it could not be put back.

class FusePutBackTest : public ::testing::TestWithParam<bool> {};

TEST_P(FusePutBackTest, WhatWasPutBackReachesTheFileOrIsReported) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  const bool write_back_fails = GetParam();
  KELVARO_FUSE_OR_SKIP(fs);
  const std::uint64_t start = 0x1235;
  const std::uint64_t to = 0x3579;
  const std::uint64_t length = 6 * MiB;
  const std::uint64_t piece = 2 * MiB;
  const std::string original = pattern_bytes(8 * MiB, 2);
  const std::string dst = fs.file("dst");
  write_file(dst, original);
  const std::string src = real_path(fs.outside().path()) + "/src";
  write_file(src, pattern_bytes(8 * MiB, 1));
  if (write_back_fails) fs.arm({.file = "dst", .begin = to, .end = to + length});

  // The source's second read fails: the first piece is in the page cache.
  // (Its last 2 MiB: on FUSE, two names may be one file, and a block that
  // moves up goes back to front.)
  const ToolRun run = run_shell(strace_command + "-P " + shell_quote(src) + " " +
                                    inject(Call::pread, "error=EIO:when=2") + " " +
                                    refuse_kernel_copies() + " \"$KELVARO\" " + shell_quote(src) +
                                    " " + shell_quote(dst) + " " + hex(start) + " " +
                                    hex(start + length) + " " + hex(to),
                                fs.outside().path());
  fs.disarm();

  const std::string failure =
      hex(length) + "Error: Could not read file " + src + ": Input/output error.\n";
  if (write_back_fails) {
    expect_failed_run(run, failure + "Error: Could not put back the original bytes of file " +
                               dst + ": Input/output error.\n" +
                               note_line(dst, to + length - piece, to + length) +
                               // Two names on FUSE may be one file: the source's bytes
                               // may be among them, for all the tool can tell.
                               "Warning: Those bytes may include the block's own source, so "
                               "running the same command again will not redo the move.\n\n");
    EXPECT_GE(fs.injected(), 1u) << fs.log();
  } else {
    expect_failed_run(run, failure + as_it_was_line(dst) + "\n");
    EXPECT_TRUE(read_file(fs.backing_file("dst")) == original)
        << "what was put back did not reach the file";
  }
  EXPECT_TRUE(read_file(dst) == original);
}

INSTANTIATE_TEST_SUITE_P(WriteBack, FusePutBackTest, ::testing::Values(false, true),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "Fails" : "Succeeds");
                         });


}  // namespace
}  // namespace kelvaro::testing
