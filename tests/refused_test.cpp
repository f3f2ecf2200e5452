// Runs refused before anything is written, or failing at their first
// write: the report is exact, and the destination stays byte for byte as
// it was, with its length and its allocated blocks.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "filesystems.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

std::string not_opened(const std::string& path, const std::string& reason) {
  return "\nError: File " + path + " could not be opened: " + reason + ".\n\n";
}

// Runs the tool as the unprivileged user nobody, so that files' modes
// count even when the tests run as root.
const std::string as_nobody_prefix = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";


TEST(Opening, ReadOnlySourceIsCopiedFrom) {
  ScratchDir dir;
  const std::string source = pattern_bytes(100, 1);
  dir.write("src", source);
  dir.write("dst", std::string(10, 'x'));
  ASSERT_EQ(::chmod(dir.file("src").c_str(), 0444), 0);
  // As another user, so that the file's mode counts even when tests run as
  // root. Wine runs only as the owner of its prefix.
  const bool can_switch = ::geteuid() == 0 && have_program("setpriv") && !tool_is_windows_build();
  if (can_switch) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.file("dst").c_str(), 0666), 0);
  }
  const std::string command =
      can_switch ? as_nobody_prefix + shell_quote(tool_path_for_other_users()) : "\"$KELVARO\"";
  const ToolRun run = run_shell(command + " src dst 10 20 2", dir.path());
  EXPECT_EQ(run.out, "10" + warning_text);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(dir.read("dst"), expected_copy(std::string(10, 'x'), source, 16, 16, 2));
}

// Opening as a user the files do not permit: the reason is the system's.
TEST(Opening, PermissionDeniedSaysSoWithoutClaimingNotFound) {
  KELVARO_REQUIRE_LINUX_BUILD("it runs the tool as another user, and Wine runs only as the "
                              "owner of its prefix");
  if (::geteuid() != 0 || !have_program("setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
  }
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.write("src", pattern_bytes(64));
  dir.write("dst", pattern_bytes(64, 2));
  dir.write("open", pattern_bytes(64, 3));
  ASSERT_EQ(::chmod(dir.file("src").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.file("dst").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0666), 0);
  const std::string as_nobody =
      as_nobody_prefix + shell_quote(tool_path_for_other_users()) + " ";

  ToolRun run = run_shell(as_nobody + "src open 0 4 0", dir.path());
  EXPECT_EQ(run.out, not_opened("src", "Permission denied"));
  EXPECT_EQ(run.exit_code, 1);

  run = run_shell(as_nobody + "open dst 0 4 0", dir.path());
  EXPECT_EQ(run.out, not_opened("dst", "Permission denied"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(dir.read("dst"), pattern_bytes(64, 2));
}

TEST(Opening, ImmutableDestinationIsNotPermitted) {
  KELVARO_REQUIRE_LINUX_BUILD("chattr +i is a Linux file attribute");
  ScratchDir dir;
  dir.write("src", pattern_bytes(64));
  dir.write("dst", pattern_bytes(64, 2));
  if (run_shell("chattr +i dst 2>/dev/null", dir.path()).exit_code != 0) {
    GTEST_SKIP() << "chattr +i is not available here (needs root on a file system with it)";
  }
  const ToolRun run = run_tool({"src", "dst", "0", "4", "0"}, dir.path());
  run_shell("chattr -i dst", dir.path());
  EXPECT_EQ(run.out, not_opened("dst", "Operation not permitted"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(dir.read("dst"), pattern_bytes(64, 2));
}

// A FIFO cannot be measured by seeking, and opening one must not block.
TEST(Refused, FileSizeLimitRefusesBeforeWriting) {
  KELVARO_REQUIRE_LINUX_BUILD("Windows has no file-size limit");
  ScratchDir dir;
  const std::string destination = pattern_bytes(1000, 2);
  dir.write("src", pattern_bytes(8192));
  dir.write("dst", destination);
  // ulimit -f 4 is 2048 bytes in dash (512-byte blocks), 4096 in bash:
  // below the block's end of 8192 either way.
  const ToolRun run = run_shell("ulimit -f 4 && \"$KELVARO\" src dst 0 2000 0", dir.path());
  EXPECT_EQ(run.out, "2000" + warning_text +
                         "Error: Could not write to file dst: File too large (the block would "
                         "end past the file size limit).\n\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(dir.read("dst"), destination);
}

// ---------------------------------------------------------------------------
// Runs refused, or failing on their first write, without any tracing: the
// destination is left byte-identical.

// Why a pipe, socket or terminal is refused, as the source and as the
// destination.
const std::string stream_source =
    "the tool needs a file or device that it can read at an offset, not a pipe, socket or "
    "terminal";
const std::string stream_destination =
    "the tool needs a file or device that it can read and write at an offset, not a pipe, "
    "socket or terminal";

struct RefusedCase {
  const char* name;
  // Run in the scratch directory, which holds "src" (64 KiB) and "dst"
  // (8 KiB) first.
  const char* setup;
  const char* command;
  std::string expected_out;
  int expected_exit;
  // What the case needs that the Windows build does not have; none: it
  // runs against both.
  const char* needs_linux = nullptr;
};

constexpr const char* no_size_limit = "Windows has no file-size limit";

const RefusedCase refused_cases[] = {
    // The limit is 0x1000 bytes (set with prlimit, which counts bytes, unlike
    // ulimit -f, whose unit differs between shells).
    {"FileSizeLimitBelowGrowingBlock", "truncate -s 2000 dst",
     "prlimit --fsize=4096 \"$KELVARO\" src dst 0 1000 10",
     "1000Warning: Writing past end of copy to file!\n\n"
     "Error: Could not write to file dst: File too large (the block would end past the "
     "file size limit).\n\n",
     1, no_size_limit},
    {"FileSizeLimitBelowBlockInsideFile", "", "prlimit --fsize=4096 \"$KELVARO\" src dst 0 10 1800",
     "10Error: Could not write to file dst: File too large (the block would end past the "
     "file size limit).\n\n",
     1, no_size_limit},
    {"FileSizeLimitAtBlockEnd", "truncate -s 2000 dst",
     "prlimit --fsize=4096 \"$KELVARO\" src dst 0 800 800",
     "800Warning: Writing past end of copy to file!\n\n", 0, no_size_limit},
    {"FullDevice", "", "\"$KELVARO\" src /dev/full 0 1000 0",
     "1000Warning: Writing past end of copy to file!\n\n"
     "Error: Could not write to file /dev/full: No space left on device.\n\n",
     1, "Windows has no /dev/full"},
    {"FifoSource", "mkfifo fifo", "\"$KELVARO\" fifo dst 0 10 0",
     "\nError: File fifo could not be opened: " + stream_source + ".\n\n", 1},
    // The FIFO has a writer, so opening it does not depend on O_NONBLOCK.
    {"FifoSourceWithWriter", "mkfifo fifo",
     "sleep 30 >fifo & writer=$!; \"$KELVARO\" fifo dst 0 10 0; status=$?; "
     "kill $writer; exit $status",
     "\nError: File fifo could not be opened: " + stream_source + ".\n\n", 1},
    {"FifoDestination", "mkfifo fifo", "\"$KELVARO\" src fifo 0 10 0",
     "\nError: File fifo could not be opened: " + stream_destination + ".\n\n", 1},
    // A pipe as standard input, named as the source.
    {"PipedStandardInput", "", "printf 'abcdefgh' | \"$KELVARO\" /dev/stdin dst 0 4 0",
     "\nError: File /dev/stdin could not be opened: " + stream_source + ".\n\n", 1,
     "Windows has no /dev/stdin"},
    {"DirectorySource", "mkdir dir", "\"$KELVARO\" dir dst 0 10 0",
     "\nError: File dir could not be opened: Is a directory.\n\n", 1},
    {"DirectoryDestination", "mkdir dir", "\"$KELVARO\" src dir 0 10 0",
     "\nError: File dir could not be opened: Is a directory.\n\n", 1},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, ReportsAndLeavesTheDestinationAlone) {
  const RefusedCase& c = GetParam();
  if (c.needs_linux != nullptr) KELVARO_REQUIRE_LINUX_BUILD(c.needs_linux);
  ScratchDir dir;
  const std::string source = pattern_bytes(0x10000, 1);
  dir.write("src", source);
  dir.write("dst", pattern_bytes(0x2000, 2));
  ASSERT_EQ(run_shell(c.setup, dir.path()).exit_code, 0) << c.setup;
  const std::string original = dir.read("dst");
  const FileState before = file_state(dir.file("dst"));

  const ToolRun run = run_shell(c.command, dir.path(), 60);
  EXPECT_FALSE(run.timed_out) << "the tool hung";
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, c.expected_exit) << run.err;
  EXPECT_EQ(run.out, c.expected_out);
  if (c.expected_exit == 0) {
    EXPECT_TRUE(dir.read("dst") == expected_copy(original, source, 0, 0x800, 0x800));
  } else {
    EXPECT_TRUE(dir.read("dst") == original);
    EXPECT_EQ(file_state(dir.file("dst")).blocks, before.blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedTest, ::testing::ValuesIn(refused_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A socket cannot be opened at all, but for the same reason as a FIFO it
// would not do: the report says why.
TEST(Refused, SocketIsRefusedAsAStream) {
  KELVARO_REQUIRE_LINUX_BUILD("Windows has no sockets in its file system");
  ScratchDir dir;
  dir.write("dst", pattern_bytes(0x100, 2));
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = dir.file("sock");
  ASSERT_LT(name.size(), sizeof address.sun_path);
  name.copy(address.sun_path, name.size());
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 1), 0);

  const ToolRun as_source = run_tool({"sock", "dst", "0", "10", "0"}, dir.path());
  const ToolRun as_destination = run_tool({"dst", "sock", "0", "10", "0"}, dir.path());
  ::close(listening);

  expect_failed_run(as_source,
                    "\nError: File sock could not be opened: " + stream_source + ".\n\n");
  expect_failed_run(as_destination,
                    "\nError: File sock could not be opened: " + stream_destination + ".\n\n");
  EXPECT_EQ(dir.read("dst"), pattern_bytes(0x100, 2));
}

// A block device cannot grow: a block that would end past its end is
// refused before anything is written, in place of the warning. One that
// fits is written, and a hole of the source lands on it as zero bytes
// written, never as a discard.
TEST(Refused, BlockDeviceCannotGrow) {
  KELVARO_REQUIRE_LINUX_BUILD("it writes to a loop device, and the Windows build refuses devices");
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("losetup");
  const LoopDevice device(MiB);
  ASSERT_TRUE(device.attached()) << device.error();
  ScratchDir dir;
  const std::string source = pattern_bytes(0x4000, 1);
  dir.write("src", source);
  const std::string original = read_file(device.path());
  ASSERT_EQ(original.size(), MiB);

  const ToolRun refused = run_tool({"src", device.path(), "0", "2000", "ff000"}, dir.path());
  expect_failed_run(refused, "2000Error: Writing past end of copy to file " + device.path() +
                                 ", which cannot grow!\n\n");
  EXPECT_TRUE(read_file(device.path()) == original) << "the device changed";

  const ToolRun fits = run_tool({"src", device.path(), "0", "1000", "ff000"}, dir.path());
  EXPECT_EQ(fits.out, "1000");
  EXPECT_EQ(fits.exit_code, 0);
  EXPECT_TRUE(read_file(device.path()) == expected_copy(original, source, 0, 0x1000, 0xff000));

  // A sparse source: 4 KiB of data, then 60 KiB of hole.
  ASSERT_EQ(::truncate(dir.file("src").c_str(), 0x1000), 0);
  ASSERT_EQ(::truncate(dir.file("src").c_str(), 0x10000), 0);
  const std::uint64_t blocks_before = file_state(device.image()).blocks;
  const ToolRun hole = run_tool({"src", device.path(), "0", "10000", "20000"}, dir.path());
  EXPECT_EQ(hole.out, "10000");
  EXPECT_EQ(hole.exit_code, 0);
  std::string sparse = source.substr(0, 0x1000);
  sparse.resize(0x10000, '\0');
  const std::string after = read_file(device.path());
  EXPECT_TRUE(after.substr(0x20000, 0x10000) == sparse);
  EXPECT_EQ(file_state(device.image()).blocks, blocks_before)
      << "the hole was discarded on the device instead of written";
}

}  // namespace
}  // namespace kelvaro::testing
