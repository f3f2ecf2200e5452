// Progress on a terminal: a run that goes on for more than 0.3 s shows one
// line on standard error that names what it is doing (copying, with the
// bytes done of the total, the rate and the time left; copying into and out
// of a temporary file; flushing to a device; putting the destination back),
// and one that copied the block leaves a closing line in its place, while
// one that failed erases it. Nothing changes where standard error is not a
// terminal, or the run is quick. The copies are made slow by the preload
// library, which delays every read, write and kernel copy, or by strace,
// which delays the one system call a phase waits on.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystems.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

// Why the Windows build skips these tests.
constexpr const char* needs_the_linux_build =
    "it slows the Linux build down with the preload library or strace";

const std::string erase_line = "\r\033[K";

// "\rCopied 8.0 MiB in 2.7 s, 3.0 MiB/s\033[K\n", the last thing shown (the
// terminal shows the line feed as a carriage return and a line feed).
std::regex closing_line(const std::string& size) {
  return std::regex("\rCopied " + size +
                    " in [0-9]+\\.[0-9] s, [0-9.]+ [KMGTPE]?i?B/s\033\\[K\r?\n$");
}

struct Copy {
  ScratchDir dir;
  std::string source = pattern_bytes(8 * MiB + 0x123, 1);
  std::string original = pattern_bytes(MiB, 2);

  Copy() {
    dir.write("src", source);
    dir.write("dst", original);
  }
  // The tool's command, each transfer delayed by `delay_ms`.
  std::string command(int delay_ms) const {
    // The buffered path: nine pieces, each read and written.
    return "exec " +
           shim_command("KELVARO_SHIM_NO_KERNEL_COPY=1 KELVARO_SHIM_DELAY_MS=" +
                        std::to_string(delay_ms)) +
           " src dst 0 " + hex(source.size()) + " 10";
  }
  std::string copied() const { return expected_copy(original, source, 0, source.size(), 0x10); }
};

RunSettings on_terminal() {
  RunSettings settings;
  settings.stderr_on_terminal = true;
  settings.timeout_seconds = 60;
  return settings;
}

TEST(Progress, SlowCopyShowsItsLineThenTheClosingLine) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  const Copy copy;
  // Eighteen transfers of 150 ms: about 2.7 s.
  const ToolRun run = run_shell(copy.command(150), copy.dir.path(), on_terminal());
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, hex(copy.source.size()) + warning_text) << "standard output changed";
  EXPECT_TRUE(copy.dir.read("dst") == copy.copied());
  // "\rCopying: <done> of 8.0 MiB (<n>%), <rate>/s, <m:ss> left\033[K", updated.
  const std::string& shown = run.err;
  ASSERT_EQ(shown.rfind("\rCopying: ", 0), 0u) << shown;
  EXPECT_NE(shown.find(" of 8.0 MiB ("), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left\033[K"), std::string::npos) << shown;
  EXPECT_GE(std::count(shown.begin(), shown.end(), '\r'), 4) << "the line was not updated";
  EXPECT_TRUE(std::regex_search(shown, closing_line("8.0 MiB"))) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << "more than the closing line";
}

TEST(Progress, LineIsCutToANarrowTerminal) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::terminal_width);
  const Copy copy;
  RunSettings settings = on_terminal();
  settings.terminal_columns = 40;
  const ToolRun run = run_shell(copy.command(150), copy.dir.path(), settings);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(copy.dir.read("dst") == copy.copied());
  // Each drawing of the line, "\r<text>\033[K"; the closing line, kept
  // whole, ends with a line feed.
  std::size_t drawn = 0, cut = 0;
  for (std::size_t at = run.err.find('\r'); at != std::string::npos;) {
    const std::size_t next = run.err.find('\r', at + 1);
    std::string shown = run.err.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    at = next;
    if (shown.empty() || shown == "\n") continue;
    if (shown.rfind("Copied ", 0) == 0) continue;
    const std::size_t erase = shown.find("\033[K");
    ASSERT_NE(erase, std::string::npos) << shown;
    shown.resize(erase);
    ++drawn;
    EXPECT_LE(shown.size(), 39u) << "wider than the terminal: " << shown;
    if (shown.size() == 39) ++cut;
  }
  EXPECT_GE(drawn, 4u) << run.err;
  EXPECT_GT(cut, 0u) << "no line was long enough to be cut: " << run.err;
}

TEST(Progress, NothingWhenStandardErrorIsNotATerminal) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  const Copy copy;
  const ToolRun run = run_shell(copy.command(150), copy.dir.path(), 60);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, hex(copy.source.size()) + warning_text);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(copy.dir.read("dst") == copy.copied());
}

TEST(Progress, NothingForAQuickCopyOnTerminal) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  const Copy copy;
  const ToolRun run = run_shell(copy.command(0), copy.dir.path(), on_terminal());
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(copy.dir.read("dst") == copy.copied());
}

// A phase made long by delaying the system call it waits on, and what the
// line shows in it; with a signal, what it shows of the stop.
enum class Destination {
  file,          // a regular file
  device,        // a loop device, flushed before the run ends
  staged_device  // a loop device seen without sysfs: through /tmp
};

struct PhaseCase {
  const char* name;
  Destination destination;
  std::string injections;  // strace's, which delay or fail calls
  bool copies;  // the block is copied; otherwise the run fails
  std::vector<const char*> shown;  // in this order
  // Never shown, at any time of the run.
  std::vector<const char*> never = {};
  std::uint64_t length = 4 * MiB;          // the block, all of the source
  std::uint64_t destination_length = MiB;  // a file destination's
  // The preload library's settings, which hold calls back; none: not
  // preloaded.
  std::string shim = "";
  // Sent to the tool once the library holds a call back ("held").
  int signal = 0;
  // A stopped run's report, after the length (and the warning); none: any.
  std::string stopped_report = "";
  std::uint64_t device_size = 32 * MiB;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

// The block's length as the closing line gives it, for the lengths below.
std::string closing_size(std::uint64_t length) {
  const double mib = static_cast<double>(length) / static_cast<double>(MiB);
  char text[32];
  std::snprintf(text, sizeof text, mib >= 10 ? "%.0f MiB" : "%.1f MiB", mib);
  return text;
}

class PhaseTest : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(PhaseTest, TheLineNamesIt) {
  const PhaseCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  if (!c.injections.empty()) KELVARO_REQUIRE_PROGRAM("strace");
  if (!c.shim.empty()) KELVARO_REQUIRE_PRELOADABLE_TOOL();
  if (c.destination != Destination::file) {
    KELVARO_REQUIRE_ROOT();
    KELVARO_REQUIRE_PROGRAM("losetup");
  }
  if (c.destination == Destination::staged_device) KELVARO_REQUIRE_PROGRAM("unshare");
  // A case that shows the reservation needs a system that reserves.
  if (std::any_of(c.shown.begin(), c.shown.end(),
                  [](const char* text) { return std::strstr(text, "Reserving") != nullptr; })) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::reservations);
  }
  const ScratchDir dir;
  dir.write("src", pattern_bytes(to_size(c.length), 3));
  dir.write("dst", pattern_bytes(to_size(c.destination_length), 4));
  std::string destination = "dst";
  std::unique_ptr<LoopDevice> device;
  if (c.destination != Destination::file) {
    device = std::make_unique<LoopDevice>(c.device_size);
    ASSERT_TRUE(device->attached()) << device->error();
    destination = device->path();
  }
  const std::string tool = c.shim.empty() ? "\"$KELVARO\"" : shim_command(c.shim);
  std::string command = (c.injections.empty() ? "exec " : strace_command + c.injections + " ") +
                        tool + " src " + shell_quote(destination) + " 0 " + hex(c.length) + " 0";
  // The preload library's command sets the sanitizer's options anew: under
  // strace, they must keep its leak check, which cannot run under ptrace,
  // turned off.
  if (!c.injections.empty() && !c.shim.empty()) {
    command = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; export ASAN_OPTIONS; " +
              command;
  }
  if (c.destination == Destination::staged_device) {
    command = "unshare -m --propagation private sh -c 'mount -t tmpfs none /sys && " +
              command + "'";
  }
  RunSettings settings = on_terminal();
  if (c.signal != 0) {
    settings.signal = c.signal;
    const std::string held = dir.file("held");
    settings.signal_when = [held] { return ::access(held.c_str(), F_OK) == 0; };
  }

  const ToolRun run = run_shell(command, dir.path(), settings);

  const std::string& shown = run.err;
  std::size_t from = 0;
  for (const char* text : c.shown) {
    const std::size_t at = shown.find(text, from);
    ASSERT_NE(at, std::string::npos) << "no \"" << text << "\" in order in: " << shown;
    from = at;
  }
  for (const char* text : c.never) {
    EXPECT_EQ(shown.find(text), std::string::npos) << "\"" << text << "\" in: " << shown;
  }
  if (c.copies) {
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.rfind(hex(c.length), 0), 0u) << run.out;
    EXPECT_TRUE(std::regex_search(shown, closing_line(closing_size(c.length)))) << shown;
    return;
  }
  if (c.signal != 0) {
    EXPECT_EQ(run.signal, c.signal) << "exit status " << run.exit_code << ": " << run.out;
    if (!c.stopped_report.empty()) {
      const std::string printed =
          hex(c.length) + (c.length > c.destination_length ? warning_text : "");
      EXPECT_EQ(run.out, printed + c.stopped_report);
      EXPECT_TRUE(dir.read("dst") == pattern_bytes(to_size(c.destination_length), 4));
    }
  } else {
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("Error: "), std::string::npos) << run.out;
  }
  ASSERT_GE(shown.size(), erase_line.size());
  EXPECT_EQ(shown.substr(shown.size() - erase_line.size()), erase_line)
      << "the line was left behind";
  EXPECT_EQ(shown.find("Copied"), std::string::npos) << shown;
}

// While a device is flushed, the line asks how much of it is left to write;
// once the tool has closed it, nothing more. The close is held back for
// 0.6 s, in which the line is made a dozen times, and the trace shows no
// call on the closed descriptor.
TEST(Progress, NoCallOnTheDeviceOnceItIsClosed) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::page_cache_statistics);
  const ScratchDir dir;
  const std::uint64_t length = 4 * MiB;
  dir.write("src", pattern_bytes(length, 5));
  const LoopDevice device(32 * MiB);
  ASSERT_TRUE(device.attached()) << device.error();
  // A sanitizer build's leak check cannot run under ptrace: off for the
  // tool too, whose environment the preload library's command makes from
  // the shell's.
  const std::string command =
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; export ASAN_OPTIONS; " +
      strace_command + shim_command("KELVARO_SHIM_HOLD_CLOSE=" + shell_quote(device.path()) +
                                    " KELVARO_SHIM_HOLD_CLOSE_MS=600") +
      " src " + shell_quote(device.path()) + " 0 " + hex(length) + " 0";

  const ToolRun run = run_shell(command, dir.path(), on_terminal());

  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("shim-loaded")));
  // The device's descriptor, and the calls after its close: strace writes
  // a line as each call returns.
  const std::string trace = dir.read("trace");
  const std::smatch opened = [&] {
    std::smatch match;
    std::regex_search(trace, match,
                      std::regex("open(at)?\\([^\n]*\"" + device.path() + "\"[^\n]* = ([0-9]+)\n"));
    return match;
  }();
  ASSERT_FALSE(opened.empty()) << "no open of the device in the trace";
  const std::string fd = opened[2];
  std::smatch closed;
  const std::string after_open =
      trace.substr(to_size(static_cast<std::uint64_t>(opened.position(0) + opened.length(0))));
  // The close's line, whole or, where another thread made a call meanwhile,
  // its start ("close(4 <unfinished ...>"): what follows it is after the
  // close began.
  ASSERT_TRUE(std::regex_search(after_open, closed,
                                std::regex("close\\(" + fd + "(\\) += 0| <unfinished \\.\\.\\.>)\n")))
      << "the device was not closed";
  const std::string after_close = after_open.substr(
      to_size(static_cast<std::uint64_t>(closed.position(0) + closed.length(0))));
  // cachestat, which strace 6.1 knows by its number alone.
  std::ostringstream as_hex;
  as_hex << "0x" << std::hex << std::stoi(fd);
  EXPECT_FALSE(std::regex_search(after_close, std::regex("(cachestat|syscall_0x1c3)\\((" + fd +
                                                         "|" + as_hex.str() + "),")))
      << "a call on the closed descriptor " << fd << ":\n" << after_close;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhaseTest,
    ::testing::Values(
        // One write of two held for 2.6 s: the copy stands still.
        PhaseCase{"Stall", Destination::file,
                  refuse_kernel_copies() + " " +
                      inject(Call::pwrite, "delay_enter=2600000:when=2"),
                  true, {"\rCopying: 2.0 MiB of 4.0 MiB (50%)", ", stalled for 0:02\033[K"}},
        // The space past the end reserved in one call held for 2.6 s: a
        // reservation, not a stall.
        PhaseCase{"Reserving", Destination::file, inject(Call::fallocate, "delay_enter=2600000"),
                  true, {"\rReserving space: 0 B of 4.0 MiB (0%), 0:0", "\rCopied "},
                  {"stalled"}},
        // 192 MiB reserved in three steps, each held for 1.2 s.
        PhaseCase{"ReservingStepByStep", Destination::file,
                  inject(Call::fallocate, "delay_enter=1200000"), true,
                  {"\rReserving space: 0 B of 192 MiB (0%)",
                   "\rReserving space: 64 MiB of 192 MiB (33%)",
                   "\rReserving space: 128 MiB of 192 MiB (66%)", "\rCopied "},
                  {"stalled"}, 192 * MiB},
        PhaseCase{"Flush", Destination::device, inject(Call::fdatasync, "delay_enter=1500000"),
                  true, {"\rFlushing to the device: ", " so far\033[K"}},
        // The second write into an empty file fails; setting the length
        // back takes 1.5 s, and there are no old bytes to put back.
        PhaseCase{"SettingTheLengthBack", Destination::file,
                  refuse_kernel_copies() + " " + inject(Call::pwrite, "error=EIO:when=2") + " " +
                      inject(Call::ftruncate, "delay_enter=1500000"),
                  false, {"\rSetting the length back: ", " so far\033[K"},
                  {"Putting the destination back"}, 4 * MiB, 0},
        // The same into a file of 1 MiB: its old length, then its first MiB,
        // each write 0.5 s late.
        PhaseCase{"SettingTheLengthBackThenPuttingBack", Destination::file,
                  refuse_kernel_copies() + " " + inject(Call::pwrite, "error=EIO:when=2") + " " +
                      inject(Call::ftruncate, "delay_enter=1500000"),
                  false, {"\rSetting the length back: ", "\rPutting the destination back: "},
                  {}, 4 * MiB, MiB, "KELVARO_SHIM_DELAY_MS=500"},
        // The flush of a device fails: its kept bytes go back, each read
        // and write 0.4 s late, with nothing to give back or set.
        PhaseCase{"PuttingBack", Destination::device, inject(Call::fdatasync, "error=EIO:when=1"),
                  false, {"\rPutting the destination back: ", " so far\033[K"},
                  {"Setting the length back", "Giving back the space"}, MiB, MiB,
                  "KELVARO_SHIM_DELAY_MS=400"},
        // Each of the two copies' two writes takes 0.4 s.
        PhaseCase{"Staged", Destination::staged_device,
                  inject(Call::pwrite, "delay_enter=400000"), true,
                  {"\rCopying to /tmp: ", "\rCopying from /tmp: "}},
        // A stop while the device is flushed, which goes on: the line says
        // so at once, and the run ends as copied.
        PhaseCase{"StopDuringTheFlush", Destination::device, "", true,
                  {"\rStop seen after the copy; flushing to the device, which cannot be cut "
                   "short: "},
                  {}, 4 * MiB, MiB,
                  "KELVARO_SHIM_HOLD_CALL=fdatasync KELVARO_SHIM_HOLD_MS=1500 "
                  "KELVARO_SHIM_HELD=held",
                  SIGINT},
        // A stop while space is reserved for a block that grows the file:
        // the space goes back (in 1 s), and the report says that nothing
        // changed.
        PhaseCase{"StopWhileReserving", Destination::file, "", false,
                  {"\rReserving space: 0 B of 4.0 MiB (0%)", "\rGiving back the space: "},
                  {"stalled", "Putting the destination back"}, 4 * MiB, MiB,
                  "KELVARO_SHIM_HOLD_CALL=fallocate,ftruncate KELVARO_SHIM_HOLD_MS=1000 "
                  "KELVARO_SHIM_HELD=held",
                  SIGINT,
                  "Error: Copy to file dst was interrupted by SIGINT.\n"
                  "Every byte of file dst and its length are as they were before the run.\n\n"},
        // A stop of a copy onto a device too large to keep: nothing is put
        // back. (A build that shows no device topology stages it in /tmp.)
        PhaseCase{"StopWithNothingKept", Destination::device, "", false, {"\rCopying"},
                  {"Putting the destination back"}, 72 * MiB, MiB,
                  "KELVARO_SHIM_DELAY_MS=100 KELVARO_SHIM_UNDER_WAY=held", SIGINT, "",
                  96 * MiB}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Worker processes are forked while the line's thread is ended, so that
// each starts from a process with one thread (copy.h, ThreadBeside), in
// every copy that starts them: into a file, and into and out of the
// temporary file of a staged copy. The preload library counts the threads
// at each fork.
enum class ForkedInto { file, staged_device };

struct ForkCase {
  const char* name;
  ForkedInto into;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkTest : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkTest, WorkersAreForkedFromOneThread) {
  const ForkCase& c = GetParam();
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::worker_processes);
  if (const unsigned cpus = cpus_the_tool_counts(); cpus < 3) {
    GTEST_SKIP() << "the tool counts " << cpus << (cpus == 1 ? " CPU" : " CPUs")
                 << ", where its parallel method's workers are threads, and none is forked";
  }
  if (c.into == ForkedInto::staged_device) {
    KELVARO_REQUIRE_ROOT();
    KELVARO_REQUIRE_PROGRAM("losetup");
    KELVARO_REQUIRE_PROGRAM("unshare");
  }
  const ScratchDir dir;
  // Large enough for the parallel method on any number of CPUs above two.
  const std::uint64_t length = 48 * MiB + 0x123;
  const std::string source = pattern_bytes(to_size(length), 6);
  dir.write("src", source);
  // An empty file: old bytes of its own would be kept in memory as the
  // copy writes, by threads, and no worker process would be forked.
  dir.write("dst", "");
  std::string destination = "dst";
  std::unique_ptr<LoopDevice> device;
  if (c.into == ForkedInto::staged_device) {
    device = std::make_unique<LoopDevice>(64 * MiB);
    ASSERT_TRUE(device->attached()) << device->error();
    destination = device->path();
  }
  std::string command = shim_command("KELVARO_SHIM_FORKS=forks") +
                        " src " + shell_quote(destination) + " 0 " + hex(length) + " 0";
  if (c.into == ForkedInto::staged_device) {
    command = "unshare -m --propagation private sh -c 'mount -t tmpfs none /sys && exec " +
              command + "'";
  }

  const ToolRun run = run_shell(command, dir.path(), on_terminal());

  EXPECT_EQ(run.exit_code, 0) << run.out;
  const std::string forks = std::filesystem::exists(dir.file("forks")) ? dir.read("forks") : "";
  ASSERT_FALSE(forks.empty()) << "no worker process was forked";
  std::istringstream lines(forks);
  for (std::string threads; std::getline(lines, threads);) {
    EXPECT_EQ(threads, "1") << "a worker forked from a process with " << threads << " threads";
  }
  if (c.into == ForkedInto::file) {
    EXPECT_TRUE(dir.read("dst") == source) << "the block did not land";
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, ForkTest,
                         ::testing::Values(ForkCase{"IntoAFile", ForkedInto::file},
                                           ForkCase{"StagedIntoADevice",
                                                    ForkedInto::staged_device}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro::testing
