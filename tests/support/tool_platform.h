// Which system layer the tool under test was built with, and what that
// layer offers: tests that need what a layer lacks skip, and say why. In
// the test files' library, so that every test, the unit tests on every
// system too, may ask.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelvaro::testing {

// How many times slower than itself the tool under test runs (built with
// ThreadSanitizer, ten): what a test waits for, and how long it may take,
// scale with it.
inline constexpr int tool_slowdown = KELVARO_TOOL_SLOWDOWN;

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
  // What of a device is in use (mounted, or held), and claims that keep it
  // so while the tool writes (exclusive opens, sysfs's partitions).
  device_claims,
  // The type of a file's file system, which tells that two identities are
  // two files (local file systems), that its files lie in memory (tmpfs),
  // and that its holes cannot be trusted (FUSE).
  file_system_types,
  // Worker processes that copy parts of a large block beside the tool,
  // each in an address space of its own, and end with it.
  worker_processes,
  // How many columns a terminal has (TIOCGWINSZ; POSIX has a call for it
  // only from its 2024 edition, tcgetwinsize).
  terminal_width,
  // How much memory the system has available (MemAvailable), which lets
  // the tool keep more than 2 MiB of old bytes in memory.
  available_memory,
  // Reads of a block device past its page cache (O_DIRECT).
  direct_device_reads,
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

