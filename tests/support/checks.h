// Checks and helpers shared by the test suites: texts the tool prints, the
// state of a file that a failed run must not change, and skips for tests
// that need a program or root.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tool_platform.h"
#include "tool_runner.h"

namespace kelvaro::testing {



inline const std::string warning_text = "Warning: Writing past end of copy to file!\n\n";

// `value` in lower-case hexadecimal, as the tool prints numbers.
std::string hex(std::uint64_t value);

// Every `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// The line that names the part of `path` that may hold part of the block.
std::string note_line(const std::string& path, std::uint64_t begin, std::uint64_t end);

// The line that says a failed run put back everything it changed in `path`.
std::string as_it_was_line(const std::string& path);

// What a failure must not change in a file.
struct FileState {
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;  // st_blocks: space allocated, in 512-byte units
};

FileState file_state(const std::string& path);

// The file's allocation after a run is its allocation before: none of it
// given up, and no more kept than a few blocks of the file system's own
// bookkeeping (an extent tree that splits) can explain.
void expect_space_kept(const FileState& before, const FileState& after);

// The free blocks of the file system that holds `path`.
std::uint64_t free_blocks(const std::string& path);

// A failed run: exit status 1, no signal, no time-out, and exactly the
// expected report.
void expect_failed_run(const ToolRun& run, const std::string& expected_out);

// A range of a file, as a failed run's report names it.
struct ReportedRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The range that a failed run's output says may hold part of the block;
// empty when it names none.
ReportedRange reported_range(const std::string& out);

// Every byte of `after` outside the reported range is the original's, and
// inside it each is the original's or the block's (`copied` is the
// destination as the whole copy would have left it).
void expect_only_reported_bytes_changed(const std::string& after, const std::string& original,
                                        const std::string& copied, const ReportedRange& reported);

// The path with symbolic links resolved, which is what strace's -P matches.
std::string real_path(const std::string& path);

bool running_as_root();

// taskset's command that holds what it runs to one CPU: the first of those
// this process may use, which need not be CPU 0.
std::string on_one_cpu();

// How many CPUs the tool counts when it plans a copy: those this process
// may use, where the tool's system layer reads the affinity mask it
// inherits; every CPU online where it does not.
unsigned cpus_the_tool_counts();

// The command that runs the tool with the preload library that shortens,
// delays and fails transfers and shrinks the source, as `settings` (its
// environment variables) say. The library creates the file "shim-loaded"
// in the working directory, which shows it took effect.
std::string shim_command(const std::string& settings);

// The same, with the library and the tool copied into `dir` first: for a
// run that cannot reach the build tree (a mount namespace that binds
// another directory over /tmp, where the tree may lie).
std::string shim_command_from(const std::string& dir, const std::string& settings);

// strace following every thread, writing its trace to the file "trace" in
// the working directory. A sanitizer build's leak check cannot run under
// ptrace, so it is turned off there.
inline const std::string strace_command =
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o trace ";

}  // namespace kelvaro::testing

#define KELVARO_REQUIRE_PROGRAM(program)                                                 \
  do {                                                                                   \
    if (!::kelvaro::testing::have_program(program)) GTEST_SKIP() << program " is not installed"; \
  } while (false)

#define KELVARO_REQUIRE_ROOT()                                                           \
  do {                                                                                   \
    if (!::kelvaro::testing::running_as_root()) GTEST_SKIP() << "this test needs root";  \
  } while (false)

// Skips a test that needs the Linux build of the tool (strace, the preload
// library, loop devices, Linux's own file systems' calls) when the tool
// under test is the Windows build; `reason` says what it needs.
#define KELVARO_REQUIRE_LINUX_BUILD(reason)                                        \
  do {                                                                             \
    if (::kelvaro::testing::tool_is_windows_build()) {                             \
      GTEST_SKIP() << "not for the Windows build: " << reason;                     \
    }                                                                              \
  } while (false)

// Skips a test that needs the tool to run natively when it runs under an
// emulator (KELVARO_TEST_EMULATOR: qemu-user for an ARM build), which
// answers some system calls itself and makes calls of its own; `reason`
// says what the test needs.
#define KELVARO_REQUIRE_NATIVE_TOOL(reason)                                        \
  do {                                                                             \
    if (!::kelvaro::testing::tool_emulator().empty()) {                            \
      GTEST_SKIP() << "not under an emulator: " << reason;                         \
    }                                                                              \
  } while (false)

// Skips a test that runs the preload library (shim_command) when the tool
// runs under an emulator: the library goes into the host's own build of
// the tool, so the test would pass or fail on that build, not on the one
// under test.
#define KELVARO_REQUIRE_PRELOADABLE_TOOL()                                         \
  KELVARO_REQUIRE_NATIVE_TOOL("the preload library goes into the host's own "      \
                              "build of the tool, not into the one under test")
