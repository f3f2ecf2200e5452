// Block devices as destinations: the block is on the device when the run
// ends (a failed flush fails the run, naming the device), and the source's
// holes become zeros by the device's own command, never by a discard.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "checks.h"
#include "filesystems.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

constexpr std::uint64_t device_size = 32 * MiB;

// Why the Windows build skips these tests.
constexpr const char* needs_the_linux_build = "raw devices are refused on Windows";

// The bytes of `path` once what was written through devices reached it.
std::string settled(const std::string& path) {
  ::sync();
  return read_file(path);
}

TEST(DeviceDestination, BlockIsFlushedToTheDeviceBeforeTheRunEnds) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("strace");
  const LoopDevice device(device_size);
  ASSERT_TRUE(device.attached()) << device.error();
  const ScratchDir dir;
  const std::string source = pattern_bytes(MiB, 3);
  dir.write("src", source);

  const ToolRun run = run_shell(strace_command + trace_only(Call::fdatasync) + " \"$KELVARO\" src " +
                                    shell_quote(device.path()) + " 0 100000 8000",
                                dir.path());

  EXPECT_EQ(run.out, "100000");
  ASSERT_EQ(run.exit_code, 0);
  const std::string trace = read_file(dir.file("trace"));
  EXPECT_TRUE(trace_has_call(trace, Call::fdatasync)) << trace;
  const std::string original = pattern_bytes(device_size, 5);
  EXPECT_TRUE(settled(device.image()) == expected_copy(original, source, 0, MiB, 0x8000));
}

// A failed flush is a write failure: the old bytes go back and are
// flushed in turn. Where that flush fails too, the report names the range
// that may hold part of the block.
TEST(DeviceDestination, FailedFlushIsAWriteFailureNamingTheDevice) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("strace");
  for (const bool flush_fails_again : {false, true}) {
    SCOPED_TRACE(flush_fails_again ? "every flush fails" : "the first flush fails");
    const LoopDevice device(device_size);
    ASSERT_TRUE(device.attached()) << device.error();
    const ScratchDir dir;
    dir.write("src", pattern_bytes(MiB, 3));
    const std::string original = read_file(device.path());

    const ToolRun run = run_shell(
        strace_command +
            inject(Call::fdatasync, flush_fails_again ? "error=EIO" : "error=EIO:when=1") +
            " \"$KELVARO\" src " + shell_quote(device.path()) + " 0 100000 8000",
        dir.path());

    const std::string failure =
        "100000Error: Could not write to file " + device.path() + ": Input/output error.\n";
    if (flush_fails_again) {
      // A layer that shows no device topology cannot tell that the source
      // lies apart: it may be among the bytes named.
      expect_failed_run(run, failure + "Error: Could not put back the original bytes of file " +
                                 device.path() + ": Input/output error.\n" +
                                 note_line(device.path(), 0x8000, 0x108000) +
                                 (tool_has(Interface::device_topology)
                                      ? ""
                                      : "Warning: Those bytes may include the block's own "
                                        "source, so running the same command again will not "
                                        "redo the move.\n") +
                                 "\n");
    } else {
      expect_failed_run(run, failure + as_it_was_line(device.path()) + "\n");
      EXPECT_TRUE(read_file(device.path()) == original) << "the old bytes were not put back";
    }
  }
}

// A sparse source onto a device: the holes are made zeros by the device's
// own command (on a loop device, passed on to its backing file), not
// written as zeros, and never discarded.
TEST(DeviceDestination, SourceHolesBecomeZerosByTheDevicesCommand) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::device_zeroing);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_PROGRAM("strace");
  const LoopDevice device(device_size);
  ASSERT_TRUE(device.attached()) << device.error();
  const ScratchDir dir;
  // 24 MiB, data only in its first and last 4 KiB, unaligned in between.
  std::string source(24 * MiB, '\0');
  const std::string head = pattern_bytes(4096, 7);
  const std::string tail = pattern_bytes(4096, 8);
  source.replace(0, head.size(), head);
  source.replace(source.size() - tail.size(), tail.size(), tail);
  {
    const int fd = ::open(dir.file("src").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(source.size())), 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(source.size() - 4096)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }

  const ToolRun run = run_shell(strace_command + "-e trace=fallocate,ioctl \"$KELVARO\" src " +
                                    shell_quote(device.path()) + " 0 " + hex(source.size()) + " 1234",
                                dir.path());

  EXPECT_EQ(run.out, hex(source.size()));
  ASSERT_EQ(run.exit_code, 0);
  const std::string original = pattern_bytes(device_size, 5);
  EXPECT_TRUE(settled(device.image()) ==
              expected_copy(original, source, 0, source.size(), 0x1234));
  const std::string trace = read_file(dir.file("trace"));
  EXPECT_NE(trace.find("FALLOC_FL_ZERO_RANGE"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("BLKDISCARD"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("FALLOC_FL_PUNCH_HOLE"), std::string::npos) << trace;
}

}  // namespace
}  // namespace kelvaro::testing
