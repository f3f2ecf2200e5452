// What the file system suites (tests/filesystem_*_test.cpp) share: why the
// Windows build skips them, the two ways their failed runs are made to
// fail, and the ranges of a file that have space allocated.
#pragma once

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {

// Why the Windows build skips these tests.
inline constexpr const char* needs_the_linux_build =
    "it checks what the Linux build does on Linux file systems (fallocate "
    "reservations, shared extents, preallocation past the end), mostly with "
    "strace";

// The ranges of `path` that have space allocated, by its extent list.
inline std::vector<ReportedRange> allocated_ranges(const std::string& path) {
  std::vector<ReportedRange> ranges;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ranges;
  std::vector<unsigned char> storage(sizeof(fiemap) + 1024 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1024;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      ranges.push_back({map->fm_extents[i].fe_logical,
                        map->fm_extents[i].fe_logical + map->fm_extents[i].fe_length});
    }
  }
  ::close(fd);
  return ranges;
}

inline bool is_allocated(const std::vector<ReportedRange>& ranges, std::uint64_t begin,
                         std::uint64_t end) {
  for (const ReportedRange& range : ranges) {
    if (range.begin <= begin && end <= range.end) return true;
  }
  return false;
}

// How a failed run is made to fail: its reservation finds too little
// space, or reading the source fails.
enum class Failure { reservation_runs_out_of_space, source_read_fails };

// strace options that make every way of reading the source fail from its
// `nth` read on: the kernel copies are refused, so that the block goes
// through reads.
inline std::string source_reads_fail(const std::string& src, int nth) {
  return "-P " + shell_quote(src) + " " + refuse_kernel_copies() + " " +
         inject(Call::pread, "error=EIO:when=" + std::to_string(nth) + "+") + " ";
}

}  // namespace kelvaro::testing
