// SIGINT, SIGTERM and SIGHUP in the middle of a copy, in every copy path:
// the copy stops at its next piece, is rolled back like any failed run,
// says so, and the tool then dies by the same signal, so that a shell sees
// it (and a shell loop stops on Ctrl-C). The copies are made slow by the
// preload library, which delays every read, write and kernel copy.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ostream>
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
    "it slows the Linux build down with the preload library and sends it "
    "POSIX signals";

// The methods a copy can be stopped in: every method of the engine's
// registry that copies pieces (cloning runs on its own, before them).
// Taken at compile time, so that this program need not link the engine.
struct Stoppable {
  CopyMethod method;
  const char* name;
};

constexpr auto stoppable = [] {
  std::array<Stoppable, std::size(copy::copy_methods)> methods{};
  std::size_t count = 0;
  for (const copy::MethodEntry& entry : copy::copy_methods) {
    if (!entry.on_its_own) methods[count++] = {copy::method_of(entry), entry.name};
  }
  return std::pair{methods, count};
}();

const char* name_of(CopyMethod method) {
  for (std::size_t i = 0; i < stoppable.second; ++i) {
    if (stoppable.first[i].method == method) return stoppable.first[i].name;
  }
  return "?";
}

// The method's name in a test's name: "copy_file_range" is "CopyFileRange".
std::string camel_case(const char* name) {
  std::string out;
  for (bool up = true; *name != '\0'; ++name) {
    if (*name == '_') {
      up = true;
    } else {
      out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*name))) : *name;
      up = false;
    }
  }
  return out;
}

struct SignalCase {
  int signal;
  CopyMethod method;
  bool grows;  // the block grows a small file; otherwise it lands on data
};

std::string case_name(const SignalCase& c) {
  return std::string(c.signal == SIGINT ? "Int" : c.signal == SIGTERM ? "Term" : "Hup") +
         camel_case(name_of(c.method)) + (c.grows ? "Growing" : "OverData");
}

void PrintTo(const SignalCase& c, std::ostream* os) { *os << case_name(c); }

constexpr std::uint64_t block_length = 256 * MiB;

// The files of a case and the command that copies the block slowly.
struct SlowCopy {
  ScratchDir shm{"/dev/shm"};
  ScratchDir scratch;
  std::string src;
  std::string dst;
  std::string source;
  std::string original;
  std::string copied;  // the destination once the whole block is copied
  std::string command;
};

// Sets up the copy that `c.method` makes; false where no copy is known to
// go through it, which a method new to the registry is until one is.
bool set_up(const SignalCase& c, SlowCopy& copy) {
  switch (c.method) {
    case copy::method_named("parallel"):
    case copy::method_named("in_kernel"):
    case copy::method_named("in_kernel_streamed"):
    case copy::method_named("buffered"): break;
    default: return false;
  }
  // The streamed in-kernel method copies between two file systems, where
  // the other in-kernel one refuses; the buffered method moves a block
  // within one file by less than a piece, where the kernel cannot. A block
  // below the parallel method's threshold goes to the kernel, in calls of
  // at most 512 KiB, so that there are several to stop between.
  const bool same_file = c.method == copy::method_named("buffered");
  const bool in_kernel = c.method == copy::method_named("in_kernel") ||
                         c.method == copy::method_named("in_kernel_streamed");
  copy.dst = real_path(copy.shm.path()) + "/dst";
  copy.src = same_file                                                ? copy.dst
             : c.method == copy::method_named("in_kernel_streamed") ? real_path(copy.scratch.path()) + "/src"
                                                                      : real_path(copy.shm.path()) + "/src";
  const std::uint64_t length = same_file   ? 16 * MiB
                               : in_kernel ? copy::parallel_threshold / 2
                                           : block_length;
  std::uint64_t start = 0x1000;
  std::uint64_t to = 0x3000;
  if (same_file) {
    copy.source = pattern_bytes(to_size(c.grows ? length : 2 * length), 1);
    copy.original = copy.source;
    to = 0x10000;
    start = 0;
  } else {
    copy.source = pattern_bytes(to_size(length + start), 1);
    copy.original = pattern_bytes(to_size(c.grows ? 0x1000 : length + 0x10000), 2);
  }
  write_file(copy.src, copy.source);
  if (!same_file) write_file(copy.dst, copy.original);
  copy.copied = expected_copy(copy.original, copy.source, start, length, to);
  const std::string short_calls = in_kernel ? " KELVARO_SHIM_MAX_TRANSFER=524288" : "";
  copy.command = "exec " +
                 shim_command("KELVARO_SHIM_DELAY_MS=200 KELVARO_SHIM_UNDER_WAY=under-way" +
                              short_calls) +
                 " " +
                 shell_quote(copy.src) + " " + shell_quote(copy.dst) + " " + hex(start) + " " +
                 hex(start + length) + " " + hex(to);
  return true;
}

// Sends `signal` well into the copy: a few pieces are done, most are not.
// The preload library marks when, in `directory`, however slowly the tool
// starts.
RunSettings signal_into_the_copy(int signal, const std::string& directory) {
  RunSettings settings;
  settings.timeout_seconds = 60 * tool_slowdown;
  settings.signal = signal;
  const std::string mark = directory + "/under-way";
  settings.signal_when = [mark] {
    struct stat st {};
    return ::stat(mark.c_str(), &st) == 0;
  };
  return settings;
}

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, StopsRollsBackAndDiesByTheSignal) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  const SignalCase& c = GetParam();
  SlowCopy copy;
  // The tool picks its methods itself: a method new to the registry is
  // reached once set_up knows a copy that goes through it.
  if (!set_up(c, copy)) GTEST_SKIP() << "no copy is known to go through " << name_of(c.method);
  const FileState before = file_state(copy.dst);

  const ToolRun run = run_shell(copy.command, copy.shm.path(), signal_into_the_copy(c.signal, copy.shm.path()));

  ASSERT_TRUE(run.signalled) << "the copy ended before the signal: " << run.out;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, c.signal) << "exit status " << run.exit_code << ", output " << run.out;
  // It stops at the next piece, which the delays make take 0.2 to 0.4 s.
  EXPECT_LT(run.seconds_after_signal, 2.0 * tool_slowdown);
  const std::string stop_line = std::string("Error: Copy to file ") + copy.dst +
                                " was interrupted by " +
                                (c.signal == SIGINT    ? "SIGINT"
                                 : c.signal == SIGTERM ? "SIGTERM"
                                                       : "SIGHUP") +
                                ".\n";
  EXPECT_NE(run.out.find(stop_line), std::string::npos) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  const std::string after = read_file(copy.dst);
  EXPECT_TRUE(after != copy.copied) << "the copy was not stopped";
  expect_only_reported_bytes_changed(after, copy.original, copy.copied, reported_range(run.out));
  if (c.grows && c.method != copy::method_named("buffered")) {
    EXPECT_EQ(file_state(copy.dst).blocks, before.blocks) << "the reservation was not given back";
  }
}

std::vector<SignalCase> signal_cases() {
  std::vector<SignalCase> cases;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (std::size_t i = 0; i < stoppable.second; ++i) {
      for (bool grows : {true, false}) cases.push_back({signal, stoppable.first[i].method, grows});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, SignalTest, ::testing::ValuesIn(signal_cases()),
                         [](const auto& param_info) { return case_name(param_info.param); });

// A second signal during the rollback waits until it is done; the tool
// dies by the first.
TEST(Signals, SecondSignalWaitsForTheRollback) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  SlowCopy copy;
  ASSERT_TRUE(set_up({SIGINT, copy::method_named("parallel"), true}, copy));
  const FileState before = file_state(copy.dst);
  RunSettings settings = signal_into_the_copy(SIGINT, copy.shm.path());
  settings.then_signal = SIGTERM;
  const ToolRun run = run_shell(copy.command, copy.shm.path(), settings);
  EXPECT_EQ(run.signal, SIGINT) << "exit status " << run.exit_code;
  EXPECT_NE(run.out.find("was interrupted by SIGINT.\n"), std::string::npos) << run.out;
  EXPECT_EQ(file_state(copy.dst).size, before.size);
  EXPECT_EQ(file_state(copy.dst).blocks, before.blocks);
}

// Ctrl-C reaches the whole foreground process group. A shell waiting for
// the tool sees it die by SIGINT, and stops its loop.
TEST(Signals, ShellLoopStopsOnCtrlC) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("bash");
  SlowCopy copy;
  ASSERT_TRUE(set_up({SIGINT, copy::method_named("parallel"), true}, copy));
  RunSettings settings = signal_into_the_copy(SIGINT, copy.shm.path());
  settings.signal_process_group = true;
  const std::string loop = "for i in 1 2 3; do " + copy.command.substr(5) +
                           " >>out; done; echo loop went on";
  const ToolRun run = run_shell("exec bash -c " + shell_quote(loop), copy.shm.path(), settings);
  EXPECT_EQ(run.signal, SIGINT) << "exit status " << run.exit_code;
  EXPECT_EQ(run.out.find("loop went on"), std::string::npos);
  const std::string out = copy.shm.read("out");
  EXPECT_NE(out.find("was interrupted by SIGINT"), std::string::npos) << out;
  EXPECT_EQ(out.find("was interrupted by SIGINT"), out.rfind("was interrupted by SIGINT"))
      << "the loop started another copy";
}

// Runs the tool under strace with `injection`, which holds back `held`,
// sends `signal` to the tool (not to strace; not SIGINT, which a shell's
// background job ignores) once the trace shows that call, however slowly
// the tool starts, and prints the tool's exit status as a shell gives it
// (128 + the signal for a death by one); what the tool prints goes to the
// file "out" or to `out_to`. `options` go to strace before it.
std::string held_back_run(const std::string& options, Call held, const std::string& injection,
                          const char* signal, const std::string& out_to = "out") {
  // A sanitizer build's leak check cannot run under ptrace.
  return "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; export ASAN_OPTIONS; "
         "strace -qq -o trace " + options + " " + inject(held, injection) +
         " \"$KELVARO\" src dst 0 1000 0 >" + out_to +
         " & tracer=$!; i=0; until grep -q '^" + std::string(syscall_name(held)) +
         "(' trace 2> /dev/null || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done; kill -" +
         signal + " $(pgrep -P $tracer); wait $tracer; echo \"exit $?\"";
}

// A signal that comes once the block is copied does not make a done copy
// look undone: the run ends as it would have, with status 0. (The copy's
// one in-kernel call is held back after it returns.)
TEST(Signals, SignalAfterTheCopyLeavesItDone) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  // Held back is the in-kernel copy; a tool without one would be done long
  // before the signal comes.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::in_kernel_copy);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("pgrep");
  ScratchDir dir;
  const std::string source = pattern_bytes(0x1000, 1);
  dir.write("src", source);
  dir.write("dst", pattern_bytes(0x1000, 2));
  const ToolRun run =
      run_shell(held_back_run("", Call::copy_file_range,
                              "delay_exit=" + std::to_string(1500000 * tool_slowdown), "TERM"),
                dir.path(), 60 * tool_slowdown);
  EXPECT_EQ(run.out, "exit 0\n");
  EXPECT_EQ(dir.read("out"), "1000");
  EXPECT_TRUE(dir.read("dst") == source);
}

// A copy that is done but whose report cannot be printed fails with status
// 1, not by a signal that comes meanwhile: it must not look undone.
TEST(Signals, UnprintableReportOfADoneCopyIsNoDeathBySignal) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("pgrep");
  ScratchDir dir;
  const std::string source = pattern_bytes(0x1000, 1);
  dir.write("src", source);
  dir.write("dst", pattern_bytes(0x1000, 2));
  // The report's write is held back while the signal comes: that write
  // alone, not one the process makes before its handlers are in place (a
  // sanitizer's runtime writes a file of its own as it starts).
  const ToolRun run =
      run_shell(held_back_run("-P /dev/full", Call::write,
                              "delay_enter=" + std::to_string(1500000 * tool_slowdown), "TERM",
                              "/dev/full"),
                dir.path(), 60 * tool_slowdown);
  EXPECT_EQ(run.out, "exit 1\n");
  EXPECT_TRUE(dir.read("dst") == source);
}

// ---------------------------------------------------------------------------
// Worker processes. With three CPUs or more, a large block whose
// destination's bytes are in memory is copied by worker processes beside
// the tool, which may take its pieces through a mapping. None of them may leave a gap in the block,
// go on after a stop, or outlive the tool.

// A slow copy of 128 MiB on ext4 that worker processes make: a quarter of
// a second or more per piece of each.
struct WorkerCopy {
  std::string source;
  std::string original;
  std::string copied;
  std::string command;
};

constexpr std::uint64_t worker_block = 128 * MiB;
constexpr std::uint64_t worker_from = 0x1000;
constexpr std::uint64_t worker_to = 0x3000;

// `slowness` is the preload library's settings that make the copy slow.
WorkerCopy set_up_worker_copy(const TestFileSystem& fs,
                              const std::string& slowness = "KELVARO_SHIM_DELAY_MS=250") {
  WorkerCopy copy;
  copy.source = pattern_bytes(to_size(worker_block + 2 * worker_from), 1);
  copy.original = pattern_bytes(to_size(worker_block + 2 * worker_to), 2);
  // Written just now, the destination's bytes are in memory: the mapping
  // pays.
  write_file(fs.file("src"), copy.source);
  write_file(fs.file("dst"), copy.original);
  copy.copied = expected_copy(copy.original, copy.source, worker_from, worker_block, worker_to);
  copy.command = "exec " +
                 shim_command(slowness + " KELVARO_SHIM_UNDER_WAY=" +
                              shell_quote(fs.file("under-way"))) +
                 " src dst " + hex(worker_from) + " " + hex(worker_from + worker_block) + " " +
                 hex(worker_to);
  return copy;
}

int cpus_here() {
  cpu_set_t cpus;
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

#define KELVARO_REQUIRE_WORKER_PROCESSES()                                              \
  do {                                                                                \
    KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);                               \
    KELVARO_REQUIRE_PRELOADABLE_TOOL();                                               \
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::worker_processes);                      \
    if (cpus_here() < 3) {                                                            \
      GTEST_SKIP() << "needs three CPUs: with fewer, the parallel copy's workers "    \
                      "are threads";                                                  \
    }                                                                                 \
  } while (false)

RunSettings signal_under_way(int signal, const TestFileSystem& fs) {
  RunSettings settings;
  settings.timeout_seconds = 120 * tool_slowdown;
  settings.signal = signal;
  const std::string mark = fs.file("under-way");
  settings.signal_when = [mark] {
    struct stat st {};
    return ::stat(mark.c_str(), &st) == 0;
  };
  return settings;
}

// A worker killed halfway through its part: the tool finishes the part
// itself, and the whole block arrives.
TEST(WorkerProcesses, AKilledWorkersPartIsFinishedByTheTool) {
  KELVARO_REQUIRE_WORKER_PROCESSES();
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 512 * MiB);
  const WorkerCopy copy = set_up_worker_copy(fs);
  RunSettings settings = signal_under_way(SIGKILL, fs);
  settings.signal_a_worker = true;

  const ToolRun run = run_shell(copy.command, fs.path(), settings);

  ASSERT_TRUE(run.signalled) << "no worker process ran: " << run.out;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, hex(worker_block));
  EXPECT_TRUE(read_file(fs.file("dst")) == copy.copied) << "the killed worker left a gap";
}

// Checks that `run` of `copy` died by SIGTERM after saying so, with the
// destination changed only within the reported range; returns what it holds.
std::string expect_stopped_by_sigterm(const ToolRun& run, const WorkerCopy& copy,
                                      const TestFileSystem& fs) {
  EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_code << ", output " << run.out;
  EXPECT_NE(run.out.find("Error: Copy to file dst was interrupted by SIGTERM.\n"),
            std::string::npos)
      << run.out;
  const std::string after = read_file(fs.file("dst"));
  EXPECT_TRUE(after != copy.copied) << "the copy was not stopped";
  expect_only_reported_bytes_changed(after, copy.original, copy.copied, reported_range(run.out));
  return after;
}

// The worker of the block's last part killed in the middle of a piece,
// and the tool stopped before it could finish that part: the bytes the
// worker wrote of the piece lie past all that the others wrote, and the
// report and the rollback must still cover them. Reads of 64 KiB, each
// after a wait, keep the worker in the middle of a piece most of the time.
TEST(WorkerProcesses, BytesOfAKilledWorkersLastPieceAreReported) {
  KELVARO_REQUIRE_WORKER_PROCESSES();
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 512 * MiB);
  const WorkerCopy copy =
      set_up_worker_copy(fs, "KELVARO_SHIM_DELAY_MS=5 KELVARO_SHIM_MAX_TRANSFER=65536");
  RunSettings settings = signal_under_way(SIGKILL, fs);
  settings.signal_a_worker = true;
  settings.newest_worker = true;
  settings.then_signal_the_tool = SIGTERM;

  const ToolRun run = run_shell(copy.command, fs.path(), settings);

  ASSERT_TRUE(run.signalled) << "no worker process ran: " << run.out;
  expect_stopped_by_sigterm(run, copy, fs);
}

// A signal to the tool alone, not to its process group: the workers stop
// at their next piece too, the run rolls back and the tool dies by the
// signal, and once it is gone nothing writes to the destination.
TEST(WorkerProcesses, ASignalToTheToolAloneStopsTheWorkers) {
  KELVARO_REQUIRE_WORKER_PROCESSES();
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 512 * MiB);
  const WorkerCopy copy = set_up_worker_copy(fs);

  const ToolRun run = run_shell(copy.command, fs.path(), signal_under_way(SIGTERM, fs));

  ASSERT_TRUE(run.signalled) << "the copy ended before the signal: " << run.out;
  // A piece takes a quarter of a second, and the workers stop after theirs.
  EXPECT_LT(run.seconds_after_signal, 3.0 * tool_slowdown);
  const std::string after = expect_stopped_by_sigterm(run, copy, fs);
  EXPECT_TRUE(read_file(fs.file("dst")) == after) << "the destination changed after the tool ended";
}

// Killed outright, the tool cannot stop its workers; they end with it. (The
// run ends when the last holder of its output closes it, and each worker
// holds it: were one left, it would run on for seconds.)
TEST(WorkerProcesses, NoneOutlivesAKilledTool) {
  KELVARO_REQUIRE_WORKER_PROCESSES();
  KELVARO_MOUNT_OR_SKIP(fs, FsKind::ext4, 512 * MiB);
  const WorkerCopy copy = set_up_worker_copy(fs);

  const ToolRun run = run_shell(copy.command, fs.path(), signal_under_way(SIGKILL, fs));

  ASSERT_TRUE(run.signalled) << "the copy ended before the signal: " << run.out;
  EXPECT_EQ(run.signal, SIGKILL) << "exit status " << run.exit_code;
  EXPECT_LT(run.seconds_after_signal, 1.0 * tool_slowdown) << "a worker outlived the tool";
  const std::string after = read_file(fs.file("dst"));
  EXPECT_TRUE(after != copy.copied) << "the copy finished before the tool was killed";
}

// SIGINT at any moment from the start on ends a run that has not copied
// the block as a stopped run: by the signal, or, for the Windows build
// under Wine (which turns SIGINT into Ctrl-C), with STATUS_CONTROL_C_EXIT
// after its report. Never with status 0 and the block not copied, as when
// the event met the system's own handler before the tool had one. Every
// two milliseconds over the start and the first part of the copy.
//
// Under Wine, now and then on a loaded machine, a run that gets the event
// while Wine starts the program hangs there, before the tool has printed or
// opened anything: such a run is cut short, counted apart, and said in a
// skip, as it is Wine's and not the tool's; every other run is checked.
TEST(Signals, AtAnyMomentFromTheStartTheRunEndsAsStopped) {
  const std::uint64_t length = 256 * MiB;
  ScratchDir dir;
  dir.write("src", pattern_bytes(length, 1));
  // Under Wine an exit status is cut to its low byte.
  constexpr int control_c_exit = 0xC000013A & 0xff;
  std::vector<int> hung_in_wine;
  for (int delay_ms = 0; delay_ms <= 60; delay_ms += 2) {
    dir.write("dst", "");
    RunSettings settings;
    if (tool_is_windows_build()) settings.timeout_seconds = 20;
    settings.signal = SIGINT;
    const auto start = std::chrono::steady_clock::now();
    settings.signal_when = [start, delay_ms] {
      return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(delay_ms);
    };
    const ToolRun run =
        run_shell("exec \"$KELVARO\" src dst 0 " + hex(length) + " 0", dir.path(), settings);
    const std::uint64_t left = file_state(dir.file("dst")).size;
    if (tool_is_windows_build() && run.timed_out && run.out.empty() && left == 0) {
      hung_in_wine.push_back(delay_ms);
      continue;
    }
    const bool copied =
        run.exit_code == 0 && run.out == hex(length) + warning_text && left == length;
    const bool stopped =
        left == 0 && (run.signal == SIGINT ||
                      (tool_is_windows_build() && run.exit_code == control_c_exit &&
                       run.out.find("was interrupted by Ctrl-C.\n") != std::string::npos));
    EXPECT_TRUE(copied || stopped) << "SIGINT after " << delay_ms << " ms: status "
                                   << run.exit_code << ", signal " << run.signal
                                   << ", destination " << left << " bytes, printed: " << run.out;
  }
  if (!hung_in_wine.empty()) {
    std::string delays;
    for (const int delay_ms : hung_in_wine) {
      delays.append(" ").append(std::to_string(delay_ms)).append(" ms");
    }
    GTEST_SKIP() << "Wine hung while it started the program, before the tool printed or "
                    "opened anything, for the event after" << delays
                 << "; every other run ended as stopped or copied";
  }
}

}  // namespace
}  // namespace kelvaro::testing
