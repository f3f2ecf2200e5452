// A run stopped by a signal at a random moment leaves the destination as
// it was, and a run that fails leaves alone what another writer changed
// beside its landing meanwhile. Each case runs on a real file system or
// loop device and compares the destination with a copy taken before.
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
// SIGINT and SIGTERM at random moments of a slow copy (every transfer
// waits a little), seeded: the seed is printed on failure, and
// KELVARO_TEST_SEED repeats it. A run stopped by the signal leaves the
// destination as it was; one that ended first copied the block.

struct SignalCase {
  Where where;
  bool parallel;  // all CPUs: parts at once (worker processes); else one
};

std::string signal_case_name(const SignalCase& c) {
  return std::string(name_of(c.where)) + (c.parallel ? "Parallel" : "OneCpu");
}

void PrintTo(const SignalCase& c, std::ostream* os) { *os << signal_case_name(c); }

class RandomSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(RandomSignalTest, StoppedRunLeavesTheDestinationAsItWas) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("taskset");
  const SignalCase& c = GetParam();
  if (c.where == Where::device) {
    KELVARO_REQUIRE_ROOT();
    KELVARO_REQUIRE_PROGRAM("losetup");
  } else if (const std::string why = why_no_file_system(fs_kind(c.where)); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // With few CPUs only a larger block goes through the parallel method,
  // and one that large would be past what is copied aside, where nothing
  // is kept.
  if (const unsigned cpus = cpus_the_tool_counts();
      c.parallel && cpus <= copy::parallel_few_workers) {
    GTEST_SKIP() << "the tool counts " << cpus << (cpus == 1 ? " CPU" : " CPUs")
                 << ", where it copies this block without the parallel method, which pays from "
                 << copy::parallel_threshold_with_few_workers / MiB << " MiB there";
  }
  const char* given = std::getenv("KELVARO_TEST_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KELVARO_TEST_SEED repeats it)");
  std::mt19937 random(seed);
  const KeepCase layout{c.where, Size::aside, Layout::two_files, Method::buffered, Point::middle};
  // A new file system for each round, made and set up before the clock
  // starts.
  for (int round = 0; round < 4; ++round) {
    const int signal = round % 2 == 0 ? SIGINT : SIGTERM;
    KeepFiles s;
    set_up(layout, s);
    if (s.fs) {
      ASSERT_TRUE(s.fs->mounted()) << s.fs->error();
    }
    if (s.device) {
      ASSERT_TRUE(s.device->attached()) << s.device->error();
    }
    const auto command_into = [&](const std::string& destination) {
      return "exec " + (c.parallel ? std::string() : on_one_cpu() + " ") +
             shim_command("KELVARO_SHIM_DELAY_MS=5 KELVARO_SHIM_MAX_TRANSFER=" +
                          std::to_string(transfer_limit)) +
             " " + shell_quote(s.src) + " " + shell_quote(destination) + " " + hex(s.start) +
             " " + hex(s.start + s.length) + " " + hex(s.to);
    };
    // How long the whole run takes, into a copy of the destination beside
    // it: the signal comes at any moment of that, or just after.
    const std::string dry = s.fs ? s.fs->file("dry") : s.scratch.file("dry");
    write_file(dry, s.original);
    const auto dry_start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_shell(command_into(dry), s.dir, 120 * tool_slowdown).exit_code, 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - dry_start)
                          .count();
    std::filesystem::remove(dry);
    const auto wait_ms =
        std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(took + took / 5))(random);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                 " after " + std::to_string(wait_ms) + " of " + std::to_string(took) + " ms");
    RunSettings settings;
    settings.timeout_seconds = 120 * tool_slowdown;
    settings.signal = signal;
    const auto started = std::chrono::steady_clock::now();
    settings.signal_when = [started, wait_ms] {
      return std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(wait_ms);
    };
    const std::string command = command_into(s.dst);
    const ToolRun run = run_shell(command, s.dir, settings);

    EXPECT_FALSE(run.timed_out);
    const std::string after = read_file(s.dst);
    const FileState state = settled_state(s.dst, c.where == Where::xfs ? s.fs.get() : nullptr);
    if (run.signal == 0) {
      // Done before the signal came.
      EXPECT_EQ(run.exit_code, 0) << run.out;
      EXPECT_TRUE(after == s.copied) << "the block was not copied";
      continue;
    }
    EXPECT_EQ(run.signal, signal) << run.out;
    // A signal that comes before the tool has caught signals ends it as
    // any process, before it opens a file.
    if (!run.out.empty()) {
      EXPECT_NE(run.out.find(std::string(" was interrupted by ") +
                           (signal == SIGINT ? "SIGINT" : "SIGTERM")),
                std::string::npos)
          << run.out;
    }
    EXPECT_EQ(run.out.find("may now hold part of the block"), std::string::npos) << run.out;
    EXPECT_TRUE(after == s.original) << "a byte the run changed was not put back";
    EXPECT_EQ(state.size, s.before.size);
    expect_space_as_before(c.where, state, s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RandomSignalTest,
    ::testing::Values(SignalCase{Where::ext4, false}, SignalCase{Where::ext4, true},
                      SignalCase{Where::xfs, false}, SignalCase{Where::btrfs, true},
                      SignalCase{Where::tmpfs, true}, SignalCase{Where::device, false}),
    [](const auto& param_info) { return signal_case_name(param_info.param); });

// ---------------------------------------------------------------------------
// Another writer changes bytes beside the landing, in the block that holds
// its first byte, while the copy is under way; then the run is stopped.
// Putting back restores the landing and leaves those bytes as they were
// written: blocks are shared back whole only where the rest of them is as
// it was kept. (Bytes copied aside go back only where the run wrote.)

class OtherWriterTest : public ::testing::TestWithParam<Where> {};

TEST_P(OtherWriterTest, ItsBytesBesideTheLandingStay) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("taskset");
  const Where where = GetParam();
  if (const std::string why = why_no_file_system(fs_kind(where)); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const KeepCase layout{where, Size::aside, Layout::two_files, Method::buffered, Point::middle};
  KeepFiles s;
  set_up(layout, s);
  ASSERT_TRUE(s.fs && s.fs->mounted()) << (s.fs ? s.fs->error() : "");
  const std::string others(0x100, 'O');
  const std::uint64_t at = s.to / 4096 * 4096;  // before the landing, in its first block
  ASSERT_LT(at + others.size(), s.to);
  const std::string mark = s.dir + "/under-way";
  RunSettings settings;
  settings.timeout_seconds = 120 * tool_slowdown;
  settings.signal = SIGTERM;
  const std::string dst = s.dst;
  settings.signal_when = [&mark, &dst, &others, at] {
    struct stat st {};
    if (::stat(mark.c_str(), &st) != 0) return false;
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const ssize_t written = ::pwrite(fd, others.data(), others.size(), static_cast<off_t>(at));
    ::close(fd);
    return written == static_cast<ssize_t>(others.size());
  };
  const ToolRun run = run_shell(
      "exec " + on_one_cpu() + " " +
          shim_command("KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_DELAY_MS=20 "
                       "KELVARO_SHIM_MAX_TRANSFER=" + std::to_string(transfer_limit) +
                       " KELVARO_SHIM_UNDER_WAY=" + shell_quote(mark)) +
          " " + shell_quote(s.src) + " " + shell_quote(s.dst) + " " + hex(s.start) + " " +
          hex(s.start + s.length) + " " + hex(s.to),
      s.dir, settings);

  ASSERT_TRUE(run.signalled) << "the copy ended before the other writer wrote: " << run.out;
  EXPECT_EQ(run.signal, SIGTERM) << run.out;
  std::string expected = s.original;
  expected.replace(to_size(at), others.size(), others);
  EXPECT_TRUE(read_file(s.dst) == expected)
      << "the other writer's bytes, or a byte of the landing, are not as they should be";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OtherWriterTest,
                         ::testing::Values(Where::xfs, Where::btrfs),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });


}  // namespace
}  // namespace kelvaro::testing
