// The FUSE file system that fails write-back on demand (failing_fuse.h),
// checked on its own: a write into a file on it succeeds into the page
// cache, and the armed failure comes only when the pages are written back,
// from fsync, sync_file_range or close. Disarmed, the same bytes arrive in
// the backing file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "checks.h"
#include "failing_fuse.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

// Why the Windows build skips these tests.
constexpr const char* needs_the_linux_build =
    "its FUSE file system fails the write-back that the Linux build waits "
    "for with sync_file_range";

constexpr std::size_t length = 0x4000;

// Opens `path` for reading and writing, creating it.
int open_file(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

// Writes `bytes` at 0 with one pwrite, which must succeed whole.
void write_whole(int fd, const std::string& bytes) {
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()))
      << std::strerror(errno);
}

int sync_range(int fd) {
  return ::sync_file_range(fd, 0, 0,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER);
}

// The lines of the daemon's log about writes to `name`.
std::size_t writes_logged(const FailingFuse& fs, const std::string& name) {
  const std::string log = fs.log();
  std::size_t count = 0;
  for (std::size_t at = log.find("write " + name + " "); at != std::string::npos;
       at = log.find("write " + name + " ", at + 1)) {
    if (at == 0 || log[at - 1] == '\n') ++count;
  }
  return count;
}

// Whether the log has a write-back write that failed as injected.
bool logged_injected_write_back(const std::string& log) {
  std::size_t begin = 0;
  while (begin < log.size()) {
    const std::size_t end = std::min(log.find('\n', begin), log.size());
    const std::string line = log.substr(begin, end - begin);
    if (line.find(" writepage=1 pid=") != std::string::npos &&
        line.ends_with(": EIO (injected)")) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

TEST(FailingFuse, ArmedWriteBackFailsWhereThePwriteSucceeded) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_FUSE_OR_SKIP(fs);
  EXPECT_NE(fs.log().find("init: writeback_cache=on"), std::string::npos) << fs.log();
  const std::string bytes = pattern_bytes(length, 1);
  fs.arm({.file = "dst", .begin = 0x1000, .end = 0x2000});

  for (const bool by_fsync : {true, false}) {
    SCOPED_TRACE(by_fsync ? "fsync" : "sync_file_range");
    const std::size_t injected_before = fs.injected();
    const int fd = open_file(fs.file("dst"));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    write_whole(fd, bytes);
    EXPECT_EQ(writes_logged(fs, "dst"), injected_before)
        << "the pwrite reached the daemon before write-back:\n" << fs.log();

    errno = 0;
    EXPECT_EQ(by_fsync ? ::fsync(fd) : sync_range(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fs.injected(), injected_before + 1) << fs.log();
    // A write-back write: FUSE marks it so. Which pid it carries varies
    // between kernels (0, or the task that asked for the flush).
    EXPECT_TRUE(logged_injected_write_back(fs.log())) << fs.log();
    EXPECT_TRUE(read_file(fs.backing_file("dst")).empty()) << "the failed write reached the file";
    ::close(fd);
  }
}

TEST(FailingFuse, DisarmedWriteBackArrivesInTheBackingFile) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_FUSE_OR_SKIP(fs);
  const std::string bytes = pattern_bytes(length, 2);
  fs.arm({.file = "dst", .begin = 0x1000, .end = 0x2000});
  fs.disarm();

  for (const bool by_fsync : {true, false}) {
    SCOPED_TRACE(by_fsync ? "fsync" : "sync_file_range");
    const int fd = open_file(fs.file("dst"));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    write_whole(fd, bytes);
    EXPECT_EQ(by_fsync ? ::fsync(fd) : sync_range(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(read_file(fs.backing_file("dst")) == bytes) << "the bytes did not arrive";
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  EXPECT_EQ(fs.injected(), 0u) << fs.log();
}

// A fault with a count fails that many writes; one whose range the
// writes miss fails none; fsync and flush fail with the error armed.
TEST(FailingFuse, FaultsFailOnlyWhatTheyName) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_FUSE_OR_SKIP(fs);
  const std::string bytes = pattern_bytes(length, 3);
  fs.arm({{.file = "once", .error = ENOSPC, .count = 1},
          {.file = "missed", .begin = length, .end = 2 * length}});

  int fd = open_file(fs.file("once"));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  write_whole(fd, bytes);
  errno = 0;
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  write_whole(fd, bytes);
  EXPECT_EQ(::fsync(fd), 0) << "the second write-back failed too: " << std::strerror(errno);
  EXPECT_TRUE(read_file(fs.backing_file("once")) == bytes);
  ::close(fd);

  fd = open_file(fs.file("missed"));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  write_whole(fd, bytes);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(fs.injected(), 1u) << fs.log();

  fs.arm({{.call = Fault::Call::fsync, .file = "dst", .error = ENOSPC},
          {.call = Fault::Call::flush, .file = "dst"}});
  fd = open_file(fs.file("dst"));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  write_whole(fd, bytes);
  errno = 0;
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The write-back itself went through before the fsync failed.
  EXPECT_TRUE(read_file(fs.backing_file("dst")) == bytes);
  errno = 0;
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EIO);
}

TEST(FailingFuse, UnmountsAndReapsTheDaemon) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_FUSE_OR_SKIP(fs);
  write_file(fs.file("kept"), "kept after unmounting");
  fs.unmount();
  EXPECT_FALSE(fs.mounted());
  EXPECT_EQ(read_file("/proc/self/mountinfo").find(" " + fs.path() + " "), std::string::npos)
      << "still mounted";
  EXPECT_EQ(read_file(fs.backing_file("kept")), "kept after unmounting");
  fs.unmount();  // a second time does nothing
}


// ---------------------------------------------------------------------------
// The tool on such a file system.

// A descriptor on `path`, kept open while the tool runs and not closed at
// the exec that starts it, so that what is written through it stays
// dirty: every close on this file system writes the file back.
class HeldWriter {
 public:
  explicit HeldWriter(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {}
  ~HeldWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Dirty pages of the destination's that the run writes out, and whose
// write-back fails, did not reach the file: the run fails with the write
// error, although every call of its own succeeded. Here the block is the
// source's hole, landing from byte 0x20 on over the destination's data;
// the page before it holds another writer's bytes, not yet written back.
TEST(WriteBack, FailureSeenDuringTheRunIsAWriteError) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  // The run writes the pages out before it reads the extent list; without
  // one, the failure shows only when the destination is closed.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::extent_lists);
  KELVARO_FUSE_OR_SKIP(fs);
  const std::string dst = fs.file("dst");
  write_file(dst, pattern_bytes(MiB, 2));
  const HeldWriter writer(dst);
  ASSERT_GE(writer.fd(), 0) << std::strerror(errno);
  write_whole(writer.fd(), pattern_bytes(length, 3));
  fs.arm({.file = "dst", .begin = 0, .end = 0x1000, .count = 1});
  const std::string src = fs.outside().file("src");
  write_file(src, "");
  ASSERT_EQ(::truncate(src.c_str(), MiB), 0);

  const ToolRun run = run_tool({src, dst, "0", "80000", "20"});

  expect_failed_run(run, "80000Error: Could not write to file " + dst +
                             ": Input/output error.\n\n");
  EXPECT_EQ(fs.injected(), 1u) << fs.log();
}

// A source whose data another writer has not written back yet: the
// daemon, asked for the file's holes, answers from the backing file, where
// that data is not yet. It is copied as data, not taken for a hole.
TEST(WriteBack, SourceDataNotYetWrittenBackIsCopied) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  // Only a tool that knows the file system is FUSE counts its holes as data.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::file_system_types);
  KELVARO_FUSE_OR_SKIP(fs);
  const std::string src = fs.file("src");
  write_file(src, "");
  ASSERT_EQ(::truncate(src.c_str(), MiB), 0);
  const HeldWriter writer(src);
  ASSERT_GE(writer.fd(), 0) << std::strerror(errno);
  const std::string bytes = pattern_bytes(length, 4);
  write_whole(writer.fd(), bytes);
  const std::string dst = fs.outside().file("dst");
  write_file(dst, pattern_bytes(length, 5));

  const ToolRun run = run_tool({src, dst, "0", hex(length), "0"});

  EXPECT_EQ(run.out, hex(length));
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(read_file(dst) == bytes) << "data in the page cache was taken for a hole";
}

}  // namespace
}  // namespace kelvaro::testing
