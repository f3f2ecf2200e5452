// Block devices as destinations: the block is on the device when the run
// ends (a failed flush fails the run, naming the device), and the source's
// holes become zeros by the device's own command, never by a discard. As
// sources: read past their page cache or through it, the block arrives
// exact, with what the page cache holds and has not written yet.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------------------
// A device as the source, into a new file. Blocks of 66 MiB, so that the
// parallel method copies them on any number of CPUs: its workers read a
// device past its page cache where the block's two offsets lie alike on
// the device's 512-byte blocks, and through the cache elsewhere.

constexpr std::uint64_t source_device_size = 80 * MiB;
constexpr std::uint64_t source_block = 66 * MiB;

struct SourceCase {
  const char* name;
  std::uint64_t from;  // in the device
  std::uint64_t to;    // in the new file
  std::uint64_t length;
  const char* losetup_options;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

const SourceCase source_cases[] = {
    // Unaligned to the page, alike modulo 512: the reads round out to
    // whole blocks on both sides.
    {"OffsetsAlikeOnTheDevicesBlocks", 0x1234, 0x3434, source_block, ""},
    {"OffsetsAlikeToTheDevicesEnd", source_device_size - source_block, 0x200, source_block, ""},
    {"OffsetsAlikeEndingInTheLastBlock", source_device_size - source_block - 100, 0x200 - 100,
     source_block, ""},
    {"OffsetsApart", 0x1235, 0x3579, source_block, ""},
    {"OffsetsAlikeTheDeviceReadingDirectly", 0x1234, 0x3434, source_block, "--direct-io=on"},
    {"OffsetsApartTheDeviceReadingDirectly", 0x1235, 0x3579, source_block, "--direct-io=on"},
};

class DeviceSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(DeviceSourceTest, BlockArrivesExact) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  const SourceCase& c = GetParam();
  const LoopDevice device(source_device_size, c.losetup_options);
  ASSERT_TRUE(device.attached()) << device.error();
  const ScratchDir dir;
  dir.write("dst", "");

  const ToolRun run = run_tool({device.path(), dir.file("dst"), hex(c.from), hex(c.from + c.length),
                                hex(c.to)});

  EXPECT_EQ(run.out, hex(c.length) + warning_text);
  ASSERT_EQ(run.exit_code, 0);
  const std::string original = pattern_bytes(source_device_size, 5);
  EXPECT_TRUE(read_file(dir.file("dst")) == expected_copy("", original, c.from, c.length, c.to))
      << "the file does not hold the block";
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceSourceTest, ::testing::ValuesIn(source_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Bytes written to the device through its page cache and not written out
// yet: a read past the cache sees them, as the system writes them out
// first (a read through the cache sees them there).
TEST(DeviceSource, ReadsWhatItsPageCacheHoldsUnwritten) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  const LoopDevice device(source_device_size);
  ASSERT_TRUE(device.attached()) << device.error();
  const ScratchDir dir;
  dir.write("dst", "");
  std::string expected = pattern_bytes(source_device_size, 5);
  // Held open, so that the device's page cache keeps the new bytes: its
  // last close writes them out. Little of the block, which the cache then
  // holds: the block is read past it.
  const int fd = ::open(device.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string written = pattern_bytes(0x10000, 9);
  constexpr std::uint64_t at = 40 * MiB + 0x1000;
  ASSERT_EQ(::pwrite(fd, written.data(), written.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(written.size()));
  expected.replace(at, written.size(), written);
  // Only in the page cache: not in the device's image yet, unless a sync
  // meanwhile (another test's) wrote it out.
  std::string in_image(written.size(), '\0');
  const int image = ::open(device.image().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(image, 0);
  ASSERT_EQ(::pread(image, in_image.data(), in_image.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(in_image.size()));
  ::close(image);
  if (in_image == written) {
    ::close(fd);
    GTEST_SKIP() << "the page cache was written out before the run could read past it";
  }

  const ToolRun run =
      run_tool({device.path(), dir.file("dst"), "1234", hex(0x1234 + source_block), "3434"});
  ::close(fd);

  EXPECT_EQ(run.out, hex(source_block) + warning_text);
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(read_file(dir.file("dst")) == expected_copy("", expected, 0x1234, source_block, 0x3434))
      << "the file does not hold the bytes written to the device";
}

// A direct read the device refuses is made again through its page cache,
// and so are the reads after it. One CPU: one worker, whose first read of
// the device is the first piece's, read past the cache.
TEST(DeviceSource, ARefusedDirectReadIsMadeThroughThePageCache) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::direct_device_reads);
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("taskset");
  const LoopDevice device(source_device_size);
  ASSERT_TRUE(device.attached()) << device.error();
  const ScratchDir dir;
  dir.write("dst", "");

  const ToolRun run = run_shell(strace_command + "-P " + shell_quote(device.path()) + " " +
                                    trace_only(Call::pread) + " " +
                                    inject(Call::pread, "error=EINVAL:when=1") + " taskset -c 0 " +
                                    "\"$KELVARO\" " + shell_quote(device.path()) + " dst 1234 " +
                                    hex(0x1234 + source_block) + " 3434",
                                dir.path());

  EXPECT_EQ(run.out, hex(source_block) + warning_text);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string trace = read_file(dir.file("trace"));
  // The read refused was one past the cache: of whole blocks, from the
  // block's start rounded down to the device's 512 bytes. The same bytes
  // were read again from the start itself, through the cache.
  const std::size_t refused = trace.find("(INJECTED)");
  ASSERT_NE(refused, std::string::npos) << trace;
  const std::size_t call = trace.rfind("pread64(", refused);
  EXPECT_NE(trace.substr(call, refused - call).find(", " + std::to_string(0x1200) + ") = -1"),
            std::string::npos)
      << "the read refused was not one past the page cache\n" << trace.substr(call, refused - call);
  EXPECT_NE(trace.find(", " + std::to_string(0x1234) + ") = ", refused), std::string::npos)
      << "the bytes refused were not read again through the page cache";
  const std::string original = pattern_bytes(source_device_size, 5);
  EXPECT_TRUE(read_file(dir.file("dst")) == expected_copy("", original, 0x1234, source_block, 0x3434))
      << "the file does not hold the block";
}

}  // namespace
}  // namespace kelvaro::testing
