// Checks and helpers shared by the test suites: texts the tool prints, the
// state of a file that a failed run must not change, and skips for tests
// that need a program or root.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tool_runner.h"

namespace kelvaro::testing {

inline constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// How many times slower than itself the tool under test runs (built with
// ThreadSanitizer, ten): what a test waits for, and how long it may take,
// scale with it.
inline constexpr int tool_slowdown = KELVARO_TOOL_SLOWDOWN;

inline const std::string warning_text = "Warning: Writing past end of copy to file!\n\n";

// `value` in lower-case hexadecimal, as the tool prints numbers.
std::string hex(std::uint64_t value);

// Every `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// The line that names the part of `path` that may hold part of the block.
std::string note_line(const std::string& path, std::uint64_t begin, std::uint64_t end);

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

// The command that runs the tool with the preload library that shortens,
// delays and fails transfers and shrinks the source, as `settings` (its
// environment variables) say. The library creates the file "shim-loaded"
// in the working directory, which shows it took effect.
std::string shim_command(const std::string& settings);

// strace following every thread, writing its trace to the file "trace" in
// the working directory. A sanitizer build's leak check cannot run under
// ptrace, so it is turned off there.
inline const std::string strace_command =
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o trace ";

// The system layer the tool under test was built with (KELVARO_PLATFORM of
// the build): the unit tests run the engine of the same build in process.
enum class Platform { linux_layer, posix_layer, windows_layer };

Platform tool_platform();

// The layer's name as KELVARO_PLATFORM spells it: "linux", "posix" or
// "windows".
const char* platform_name(Platform platform);

// What a system layer may offer beyond what every one has (opening,
// measuring, positional reads and writes, SEEK_DATA, mappings, signals).
enum class Interface {
  in_kernel_copy,         // copies the kernel makes (copy_file_range, sendfile)
  block_sharing,          // sharing a range's blocks (FICLONERANGE)
  reservations,           // allocating without changing the length
  hole_punching,          // freeing a range's space, which then reads as zeros
  extent_lists,           // a file's extent list, its range written out first
  page_cache_statistics,  // what of a file is in memory (cachestat)
  cpu_affinity,           // the CPUs the process may run on (its affinity mask)
  device_topology,        // where a device's bytes lie (partitions, loop devices)
  device_zeroing,         // zeros by a device's own command (WRITE ZEROES)
  // The type of a file's file system, which tells that two identities are
  // two files (local file systems), that its files lie in memory (tmpfs),
  // and that its holes cannot be trusted (FUSE).
  file_system_types,
};

// Whether the tool's system layer offers `needed`.
bool tool_has(Interface needed);

// Why a test that needs `needed` cannot run on this build, for example
// "the posix build has no reservations (allocating without changing the
// length)".
std::string missing_interface(Interface needed);

}  // namespace kelvaro::testing

// Skips the test unless the tool was built with the Linux system layer; a
// reason may be streamed after it.
#define KELVARO_REQUIRE_LINUX_TOOL()                                                      \
  if (::kelvaro::testing::tool_platform() == ::kelvaro::testing::Platform::linux_layer) { \
  } else                                                                                  \
    GTEST_SKIP() << "the " << ::kelvaro::testing::platform_name(                          \
                                  ::kelvaro::testing::tool_platform())                    \
                 << " build is not the Linux one"

// Skips the test unless the tool's system layer offers `needed` (an
// Interface); more of the reason may be streamed after it.
#define KELVARO_REQUIRE_TOOL_INTERFACE(needed) \
  if (::kelvaro::testing::tool_has(needed)) {  \
  } else                                       \
    GTEST_SKIP() << ::kelvaro::testing::missing_interface(needed)

#define KELVARO_REQUIRE_PROGRAM(program)                                                 \
  do {                                                                                   \
    if (!::kelvaro::testing::have_program(program)) GTEST_SKIP() << program " is not installed"; \
  } while (false)

#define KELVARO_REQUIRE_ROOT()                                                           \
  do {                                                                                   \
    if (!::kelvaro::testing::running_as_root()) GTEST_SKIP() << "this test needs root";  \
  } while (false)
