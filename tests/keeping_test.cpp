// A run that fails or is stopped after its first write leaves the
// destination as it was: every byte, its length and its space. The tool
// keeps what the landing held before it writes (sharing its blocks on
// btrfs and XFS; elsewhere, up to a bound, in memory as the copy writes
// each piece, or copied aside into files where memory is short) and puts
// it back. Each case runs on a real file system or loop device, fails at a
// chosen write or read (injected with strace), and compares the
// destination with a copy taken before the run. Past the bound, where
// nothing is kept, the report names what may have changed, as before.
// The stopped runs are in keeping_stopped_test.cpp, the runs short of room
// in keeping_space_test.cpp.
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

class KeepTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepTest, FailedRunLeavesTheDestinationAsItWas) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const KeepCase& c = GetParam();
  if (c.method == Method::kernel) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::in_kernel_copy);
  }
  if (c.where == Where::device) {
    KELVARO_REQUIRE_ROOT();
    KELVARO_REQUIRE_PROGRAM("losetup");
    // Without a device topology the copy goes through a temporary file and
    // then on threads, which taskset does not hold to one CPU where the
    // layer does not read the affinity mask; strace counts each thread's
    // calls apart, so the failing call cannot be chosen.
    if (!tool_has(Interface::device_topology) && !tool_has(Interface::cpu_affinity)) {
      GTEST_SKIP() << "the copy into a device runs on threads that taskset does not hold to "
                      "one CPU here (" << missing_interface(Interface::cpu_affinity) << ")";
    }
  } else if (const std::string why = why_no_file_system(fs_kind(c.where)); !why.empty()) {
    GTEST_SKIP() << why;
  }
  KeepFiles s;
  set_up(c, s);
  if (s.fs) {
    ASSERT_TRUE(s.fs->mounted()) << s.fs->error();
  }
  if (s.device) {
    ASSERT_TRUE(s.device->attached()) << s.device->error();
  }

  const Call call = c.point == Point::source_read ? Call::pread
                    : c.method == Method::kernel   ? Call::copy_file_range
                                                   : Call::pwrite;
  const std::size_t calls = count_calls(c, s, call);
  ASSERT_GE(calls, 4u) << "the copy makes too few calls to fail part way";
  const std::size_t nth = c.point == Point::first ? 2 : c.point == Point::last ? calls : calls / 2;
  const ToolRun run = run_shell(
      traced_command(c, s, failing_file(c, s),
                     inject(call, "error=EIO:when=" + std::to_string(nth))),
      s.dir);

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(s.scratch.read("trace").find("(INJECTED)"), std::string::npos)
      << "strace injected nothing; the case tests nothing";
  const std::string after = read_file(s.dst);
  const FileState state = settled_state(s.dst, c.where == Where::xfs ? s.fs.get() : nullptr);
  EXPECT_EQ(state.size, s.before.size) << "the length was not set back";
  if (kept(c.where, c.size)) {
    EXPECT_NE(run.out.find(as_it_was_line(s.dst)), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("may now hold part of the block"), std::string::npos) << run.out;
    EXPECT_TRUE(after == s.original) << "a byte the run changed was not put back";
    if (s.fragmented) {
      // Past the holes it tracks, a hole the run filled keeps its space,
      // and past the runs it tracks, the zeros put back into holes take
      // space (doc/failures.md); at most the landing's holes.
      EXPECT_GE(state.blocks, s.before.blocks);
      EXPECT_LE(state.blocks, s.before.blocks + s.length / 2 / 512);
    } else {
      expect_space_as_before(c.where, state, s);
    }
  } else {
    // Nothing kept: what may have changed is named, and every byte
    // outside it is as it was.
    const ReportedRange reported = reported_range(run.out);
    EXPECT_LT(reported.begin, reported.end) << run.out;
    expect_only_reported_bytes_changed(after, s.original, s.copied, reported);
    // Where the tool cannot tell two files apart, they may be one.
    const bool maybe_one_file = s.src == s.dst || !tool_has(Interface::file_system_types);
    const bool own_source =
        maybe_one_file && reported.begin < s.start + s.length && s.start < reported.end;
    EXPECT_EQ(run.out.find(source_warning) != std::string::npos, own_source)
        << run.out;
    // Without punching holes, the source's holes landing on data and the
    // destination's holes the run filled keep the zeros written there.
    if (tool_has(Interface::hole_punching)) {
      EXPECT_LE(state.blocks, s.before.blocks + 64) << "space the run took was kept";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeepTest, ::testing::ValuesIn(keep_cases()),
                         [](const auto& param_info) { return case_name(param_info.param); });


// ---------------------------------------------------------------------------
// Putting back fails too: every write to the destination fails from the
// third on, so that the copy fails after two writes and every write of
// the putting back fails. The report says so and names the bytes the
// copy wrote; every other byte is as it was.

class PutBackFailsTest : public ::testing::TestWithParam<Size> {};

TEST_P(PutBackFailsTest, ReportNamesWhatWasNotPutBack) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const Size size = GetParam();
  KeepFiles s;
  s.dir = real_path(s.scratch.path());
  s.src = s.dir + "/src";
  s.dst = s.dir + "/dst";
  s.length = length_of(size);
  s.start = 0x1235;
  s.to = 0x3579;
  s.source = pattern_bytes(to_size(s.start + s.length), 1);
  s.original = pattern_bytes(to_size(s.to + s.length + 0x10000), 2);
  write_file(s.src, s.source);
  write_file(s.dst, s.original);
  s.copied = expected_copy(s.original, s.source, s.start, s.length, s.to);
  const KeepCase buffered{Where::ext4, size, Layout::two_files, Method::buffered, Point::middle};

  const ToolRun run =
      run_shell(traced_command(buffered, s, s.dst, inject(Call::pwrite, "error=EIO:when=3+")),
                s.dir);

  // The two writes that went in: at the landing's start, or where the two
  // files may be one and the block moves up, at its last piece's (the
  // buffered method's pieces are written front to back in turn).
  const std::uint64_t written = 2 * transfer_limit;
  const bool maybe_one_file = !tool_has(Interface::file_system_types);
  const ReportedRange reported = reported_range(run.out);
  EXPECT_EQ(reported.end - reported.begin, written) << run.out;
  if (!maybe_one_file) {
    EXPECT_EQ(reported.begin, s.to) << run.out;
  }
  EXPECT_TRUE(reported.begin >= s.to && reported.end <= s.to + s.length) << run.out;
  expect_failed_run(run, hex(s.length) + "Error: Could not write to file " + s.dst +
                             ": Input/output error.\nError: Could not put back the original "
                             "bytes of file " +
                             s.dst + ": Input/output error.\n" +
                             note_line(s.dst, reported.begin, reported.end) +
                             (maybe_one_file ? source_warning : "") + "\n");
  std::string expected = s.original;
  expected.replace(to_size(reported.begin), to_size(written),
                   s.copied.substr(to_size(reported.begin), to_size(written)));
  EXPECT_TRUE(read_file(s.dst) == expected)
      << "the named range does not hold the bytes the copy wrote, or a byte outside it changed";
}

INSTANTIATE_TEST_SUITE_P(Stores, PutBackFailsTest, ::testing::Values(Size::in_memory, Size::aside),
                         [](const auto& param_info) {
                           return std::string(param_info.param == Size::in_memory ? "InMemory"
                                                                                  : "Aside");
                         });

// ---------------------------------------------------------------------------
// Kept as the copy writes, a piece whose old bytes cannot be read is
// written all the same; when the run then fails, that piece alone is named,
// and every other byte is put back. One CPU and no kernel copy, so that the
// pieces go in order: the preload library fails every read over the
// destination's offset 0x1000 (the first piece's, below the source's
// block, which the copy never reads), and cuts the source short after its
// second read.

TEST(KeptAsWritten, APieceWhoseOldBytesCannotBeReadIsNamedAlone) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::available_memory);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("taskset");
  const ScratchDir dir;
  const std::uint64_t start = 0x2fff;
  const std::uint64_t to = 0x801;
  const std::uint64_t length = 12 * MiB;
  const std::string source = pattern_bytes(to_size(start + length), 1);
  const std::string original = pattern_bytes(16 * MiB, 2);
  write_file(dir.file("src"), source);
  write_file(dir.file("dst"), original);

  const ToolRun run = run_shell(
      "exec taskset -c 0 " +
          shim_command("KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_READ_FAILS_AT=4096 "
                       "KELVARO_SHIM_SHRINK_PATH=src KELVARO_SHIM_SHRINK_TO=8388608 "
                       "KELVARO_SHIM_SHRINK_AFTER_READS=2") +
          " src dst " + hex(start) + " " + hex(start + length) + " " + hex(to),
      dir.path());

  const ReportedRange reported = reported_range(run.out);
  expect_failed_run(run, hex(length) +
                             "Error: Could not read file src: it ended before the end of the "
                             "block.\nError: Could not keep the original bytes of file dst: "
                             "Input/output error.\n" +
                             note_line("dst", reported.begin, reported.end) + "\n");
  // The first piece, no more: the source was cut short after two.
  EXPECT_EQ(reported.begin, to) << run.out;
  EXPECT_GT(reported.end, 0x1000u) << run.out;
  EXPECT_LE(reported.end, to + 2 * MiB) << run.out;
  const std::string after = read_file(dir.file("dst"));
  const std::string copied = expected_copy(original, source, start, length, to);
  ASSERT_EQ(after.size(), original.size());
  EXPECT_TRUE(after.compare(0, to_size(to), original, 0, to_size(to)) == 0);
  EXPECT_TRUE(after.compare(to_size(to), to_size(reported.end - to), copied, to_size(to),
                            to_size(reported.end - to)) == 0)
      << "the piece that could not be kept was not written";
  EXPECT_TRUE(after.compare(to_size(reported.end), std::string::npos, original,
                            to_size(reported.end)) == 0)
      << "a piece that was kept was not put back";
}


}  // namespace
}  // namespace kelvaro::testing
