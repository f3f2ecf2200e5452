#include "tool_platform.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kelvaro::testing {
namespace {

// KELVARO_PLATFORM of the build, which CMake passes down.
constexpr std::string_view built_platform = KELVARO_TOOL_PLATFORM;
static_assert(built_platform == "linux" || built_platform == "posix" ||
                  built_platform == "windows",
              "KELVARO_TOOL_PLATFORM must name a system layer: linux, posix or windows");

}  // namespace

Platform tool_platform() {
  // The end-to-end suites of a Linux build run a Windows build of the tool
  // when KELVARO_TEST_TOOL names it (under Wine, KELVARO_TEST_EMULATOR).
  if (const char* tool = std::getenv("KELVARO_TEST_TOOL")) {
    const std::string_view path(tool);
    if (path.size() >= 4) {
      std::string suffix(path.substr(path.size() - 4));
      for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (suffix == ".exe") return Platform::windows_layer;
    }
  }
  if (built_platform == "posix") return Platform::posix_layer;
  if (built_platform == "windows") return Platform::windows_layer;
  return Platform::linux_layer;
}

const char* platform_name(Platform platform) {
  switch (platform) {
    case Platform::linux_layer: return "linux";
    case Platform::posix_layer: return "posix";
    case Platform::windows_layer: return "windows";
  }
  return "unknown";
}

bool tool_has(Interface needed) {
  switch (tool_platform()) {
    // src/platform/linux/ offers every one.
    case Platform::linux_layer: return true;
    // src/platform/posix/ offers none: each says so (EOPNOTSUPP, ENOSYS, an
    // incomplete footprint), and the engine takes the portable path.
    case Platform::posix_layer: return false;
    // What src/platform/windows/ offers is for it to list here; until it
    // does, the tests count on none of it.
    case Platform::windows_layer: break;
  }
  static_cast<void>(needed);
  return false;
}

std::string missing_interface(Interface needed) {
  const char* what = "";
  switch (needed) {
    case Interface::in_kernel_copy: what = "in-kernel copies (copy_file_range, sendfile)"; break;
    case Interface::block_sharing: what = "block sharing (FICLONERANGE)"; break;
    case Interface::reservations:
      what = "reservations (allocating without changing the length)";
      break;
    case Interface::hole_punching: what = "hole punching"; break;
    case Interface::extent_lists: what = "extent lists (FIEMAP after writing the range out)"; break;
    case Interface::page_cache_statistics: what = "page-cache statistics (cachestat)"; break;
    case Interface::cpu_affinity: what = "CPU affinity (it counts every CPU online)"; break;
    case Interface::device_topology:
      what = "device topology (where a partition's or loop device's bytes lie)";
      break;
    case Interface::device_zeroing: what = "zeroing by a device's own command"; break;
    case Interface::device_claims:
      what = "device claims (it cannot tell that a device or a partition of it is mounted)";
      break;
    case Interface::file_system_types:
      what = "file system types (it cannot tell that two identities are two files, "
             "nor tmpfs or FUSE)";
      break;
    case Interface::worker_processes:
      what = "worker processes (large blocks are copied by threads)";
      break;
    case Interface::terminal_width:
      what = "terminal width (the progress line is not cut to a narrow terminal)";
      break;
    case Interface::available_memory:
      what = "count of available memory (it keeps more than 2 MiB of old bytes in files)";
      break;
    case Interface::direct_device_reads:
      what = "reads of a device past its page cache (O_DIRECT)";
      break;
  }
  return std::string("the ") + platform_name(tool_platform()) + " build has no " + what;
}

}  // namespace kelvaro::testing
