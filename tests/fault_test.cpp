// Fault tests: runs of the built tool that fail on purpose, through full or
// read-only file systems, a file-size limit, injected system call errors and
// a source that shrinks mid-copy. Each failing run must exit 1 (not die of a
// signal, not hang), say which file failed and why, and leave the
// destination as promised: where nothing was written, byte-identical with
// its length and its allocated blocks; after a failure mid-copy, its length
// back and every byte outside the reported range untouched.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "checks.h"
#include "filesystems.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

// The command that runs the tool with the preload library that shortens
// transfers and shrinks the source. The library creates the file
// "shim-loaded" in the working directory, which shows it took effect.
std::string shim_command(const std::string& settings) {
  return "LD_PRELOAD=" + shell_quote(KELVARO_TRANSFER_SHIM) +
         " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
         " KELVARO_SHIM_LOADED=shim-loaded " +
         settings + " " + shell_quote(KELVARO_PRELOADABLE_TOOL);
}

// The common geometry of the traced cases: a 4 MiB source, a 3.5 MiB
// destination, and a 3 MiB block from 0x10000 that moves in several 1 MiB
// pieces through the buffered path.
constexpr std::uint64_t source_size = 4 * MiB;
constexpr std::uint64_t destination_size = 0x380000;
constexpr std::uint64_t block_start = 0x10000;
constexpr std::uint64_t block_length = 3 * MiB;
// Lands inside the destination, below the block's source offset: pieces go
// front to back.
constexpr std::uint64_t to_inside = 0x8000;
// Lands above the source offset and grows the destination to 0x400000:
// pieces go back to front.
constexpr std::uint64_t to_growing = 0x100000;

std::vector<std::string> block_args(const std::string& source,
                                    const std::string& destination, std::uint64_t to) {
  return {source, destination, hex(block_start), hex(block_start + block_length), hex(to)};
}

void append_args(std::string& command, const std::vector<std::string>& args) {
  for (const std::string& arg : args) command.append(" ").append(shell_quote(arg));
}

std::string printed_length(std::uint64_t to) {
  return hex(block_length) + (to + block_length > destination_size ? warning_text : "");
}

// The traced cases' two files with the common geometry's contents, named
// by the scratch directory's real path, which is what strace's -P matches.
struct TracedFiles {
  ScratchDir dir;
  std::string src = real_path(dir.path()) + "/src";
  std::string dst = real_path(dir.path()) + "/dst";
  std::string source = pattern_bytes(source_size, 1);
  std::string original = pattern_bytes(destination_size, 2);

  TracedFiles() {
    write_file(src, source);
    write_file(dst, original);
  }
};

// ---------------------------------------------------------------------------
// Errors injected with strace into the source's reads, the destination's
// writes and close, and the kernel copy calls.

struct InjectCase {
  const char* name;
  // strace options; {src} and {dst} stand for the two files' paths.
  const char* strace_options;
  std::uint64_t to;
  // The error line, with {src} and {dst} as above.
  const char* error_line;
  // The part of the destination reported as possibly holding part of the
  // block, and left holding exactly that part of it; empty when nothing
  // was written.
  std::uint64_t touched_begin, touched_end;
};

// Keeps the kernel copy paths out of the way so that the buffered path's
// reads and writes are the ones failing.
#define BUFFERED_ONLY " -e inject=copy_file_range:error=ENOSYS -e inject=sendfile:error=ENOSYS"

const InjectCase inject_cases[] = {
    {"SourceReadFailsAtOnce", "-P {src} -e inject=pread64:error=EIO" BUFFERED_ONLY,
     to_growing, "Error: Could not read file {src}: Input/output error.\n", 0, 0},
    {"SourceReadFailsAfterOnePiece",
     "-P {src} -e inject=pread64:error=EIO:when=2" BUFFERED_ONLY, to_inside,
     "Error: Could not read file {src}: Input/output error.\n", to_inside, to_inside + MiB},
    {"DestinationWriteFailsAtOnce", "-P {dst} -e inject=pwrite64:error=EIO" BUFFERED_ONLY,
     to_growing, "Error: Could not write to file {dst}: Input/output error.\n", 0, 0},
    // Back to front: the block's last piece was written, and the part of
    // it past the old end is gone with the length restored.
    {"DestinationWriteFailsAfterLastPiece",
     "-P {dst} -e inject=pwrite64:error=EIO:when=2" BUFFERED_ONLY, to_growing,
     "Error: Could not write to file {dst}: Input/output error.\n", to_growing + 2 * MiB,
     destination_size},
    {"DestinationWriteFailsAfterFirstPiece",
     "-P {dst} -e inject=pwrite64:error=ENOSPC:when=2" BUFFERED_ONLY, to_inside,
     "Error: Could not write to file {dst}: No space left on device.\n", to_inside,
     to_inside + MiB},
    // A write that reports nothing written is an error, not a loop.
    {"DestinationWriteWritesNothing", "-P {dst} -e inject=pwrite64:retval=0" BUFFERED_ONLY,
     to_inside, "Error: Could not write to file {dst}: no bytes were written.\n", 0, 0},
    {"KernelCopyFails", "-P {dst} -e inject=copy_file_range:error=EIO", to_growing,
     "Error: Could not copy from file {src} to file {dst}: Input/output error.\n", 0, 0},
    {"KernelCopyRunsOutOfSpace", "-P {dst} -e inject=copy_file_range:error=ENOSPC", to_growing,
     "Error: Could not write to file {dst}: No space left on device.\n", 0, 0},
    {"SendfileFails",
     "-P {dst} -e inject=copy_file_range:error=EXDEV -e inject=sendfile:error=EIO", to_growing,
     "Error: Could not copy from file {src} to file {dst}: Input/output error.\n", 0, 0},
    // The whole block was written before close failed.
    {"DestinationCloseFails", "-P {dst} -e inject=close:error=EIO", to_inside,
     "Error: Could not close file {dst}: Input/output error.\n", to_inside,
     to_inside + block_length},
};

class InjectTest : public ::testing::TestWithParam<InjectCase> {};

TEST_P(InjectTest, FailsWithReportAndKeepsWhatWasNotWritten) {
  KELVARO_REQUIRE_PROGRAM("strace");
  const InjectCase& c = GetParam();
  const TracedFiles files;
  const ScratchDir& dir = files.dir;
  const std::string& src = files.src;
  const std::string& dst = files.dst;
  const std::string& source = files.source;
  const std::string& original = files.original;
  const FileState before = file_state(dst);

  const std::string options =
      replace_all(replace_all(c.strace_options, "{src}", src), "{dst}", dst);
  std::string command = strace_command + options + " \"$KELVARO\"";
  append_args(command, block_args(src, dst, c.to));
  const ToolRun run = run_shell(command, dir.path());

  std::string expected_out = printed_length(c.to) +
                             replace_all(replace_all(c.error_line, "{src}", src), "{dst}", dst);
  if (c.touched_begin < c.touched_end) {
    expected_out += note_line(dst, c.touched_begin, c.touched_end);
  }
  expect_failed_run(run, expected_out + "\n");
  EXPECT_NE(dir.read("trace").find("(INJECTED)"), std::string::npos)
      << "strace injected nothing; the case tests nothing";

  std::string expected = original;
  if (c.touched_begin < c.touched_end) {
    const std::string copied = expected_copy(original, source, block_start, block_length, c.to);
    expected.replace(c.touched_begin, c.touched_end - c.touched_begin,
                     copied.substr(c.touched_begin, c.touched_end - c.touched_begin));
  }
  const std::string after = read_file(dst);
  EXPECT_EQ(after.size(), original.size());
  EXPECT_TRUE(after == expected) << "bytes outside the reported range changed";
  EXPECT_EQ(file_state(dst).blocks, before.blocks) << "space is still allocated";
}

INSTANTIATE_TEST_SUITE_P(Table, InjectTest, ::testing::ValuesIn(inject_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// When setting the length back fails too, the message says so, and the
// reported range reaches past the old end, where the block's bytes stay.
TEST(InjectFailures, LengthThatCannotBeSetBackIsReported) {
  KELVARO_REQUIRE_PROGRAM("strace");
  const TracedFiles files;
  const ScratchDir& dir = files.dir;
  const std::string& src = files.src;
  const std::string& dst = files.dst;
  const std::string& original = files.original;

  std::string command = strace_command + "-P " + shell_quote(dst) +
                        " -e inject=pwrite64:error=EIO:when=2 -e inject=ftruncate:error=EIO"
                        BUFFERED_ONLY " \"$KELVARO\"";
  append_args(command, block_args(src, dst, to_growing));
  const ToolRun run = run_shell(command, dir.path());

  expect_failed_run(run, printed_length(to_growing) + "Error: Could not write to file " + dst +
                             ": Input/output error.\nError: Could not set the length of file " +
                             dst + " back to " + hex(destination_size) +
                             " (hex): Input/output error.\n" +
                             note_line(dst, to_growing + 2 * MiB, to_growing + 3 * MiB) + "\n");
  const std::string after = read_file(dst);
  EXPECT_EQ(after.size(), to_growing + 3 * MiB);
  EXPECT_TRUE(after.substr(0, to_growing + 2 * MiB) ==
              original.substr(0, to_growing + 2 * MiB));
}

// ---------------------------------------------------------------------------
// Injections the tool must ride out: kernel copies that are not supported
// for the pair of files or copy nothing, and interrupted calls. The block
// is copied exactly, and the trace shows which path finished it.

struct RecoverCase {
  std::string name;
  std::string strace_options;
  // A call the trace must show on the destination, proving the fallback.
  std::string finishing_call;
};

std::vector<RecoverCase> recover_cases() {
  std::vector<RecoverCase> cases;
  for (const char* error :
       {"ENOSYS", "EXDEV", "EINVAL", "EOPNOTSUPP", "EPERM", "EBADF", "ETXTBSY"}) {
    cases.push_back({std::string("KernelCopy") + error + "FallsBackToSendfile",
                     std::string("-e inject=copy_file_range:error=") + error, "sendfile("});
    cases.push_back({std::string("BothKernelCopies") + error + "FallBackToBuffered",
                     std::string("-e inject=copy_file_range:error=") + error +
                         " -e inject=sendfile:error=" + error,
                     "pwrite64("});
  }
  cases.push_back({"KernelCopyReturnsZero", "-e inject=copy_file_range:retval=0", "sendfile("});
  cases.push_back({"BothKernelCopiesReturnZero",
                   "-e inject=copy_file_range:retval=0 -e inject=sendfile:retval=0",
                   "pwrite64("});
  cases.push_back({"KernelCopyInterrupted", "-e inject=copy_file_range:error=EINTR:when=1+2",
                   "copy_file_range("});
  cases.push_back({"ReadsAndWritesInterrupted",
                   "-e inject=pread64:error=EINTR:when=1+2 "
                   "-e inject=pwrite64:error=EINTR:when=1+2" BUFFERED_ONLY,
                   "pwrite64("});
  return cases;
}

class RecoverTest : public ::testing::TestWithParam<RecoverCase> {};

TEST_P(RecoverTest, CopiesExactly) {
  KELVARO_REQUIRE_PROGRAM("strace");
  const RecoverCase& c = GetParam();
  const TracedFiles files;
  const ScratchDir& dir = files.dir;
  const std::string& src = files.src;
  const std::string& dst = files.dst;
  const std::string& source = files.source;
  const std::string& original = files.original;

  std::string command = strace_command + "-P " + shell_quote(src) + " -P " +
                        shell_quote(dst) + " " + c.strace_options + " \"$KELVARO\"";
  append_args(command, block_args(src, dst, to_growing));
  const ToolRun run = run_shell(command, dir.path());
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, printed_length(to_growing));
  EXPECT_TRUE(read_file(dst) ==
              expected_copy(original, source, block_start, block_length, to_growing));

  const std::string trace = dir.read("trace");
  EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << "strace injected nothing";
  EXPECT_TRUE(trace_has_successful_call(trace, c.finishing_call))
      << "no successful " << c.finishing_call << " in the trace:\n"
      << trace;
}

INSTANTIATE_TEST_SUITE_P(Table, RecoverTest, ::testing::ValuesIn(recover_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

// ---------------------------------------------------------------------------
// Short transfers: every read, write and kernel copy moves at most an odd
// number of bytes per call, which the tool must loop over without losing
// any, also for overlapping ranges in one file.

struct ShortCase {
  const char* name;
  const char* settings;
  bool same_file;
  std::uint64_t start, length, to;
};

const ShortCase short_cases[] = {
    {"KernelCopyTwoFiles", "KELVARO_SHIM_MAX_TRANSFER=40961", false, 0x10000, 0x280123,
     0x100000},
    {"BufferedTwoFiles", "KELVARO_SHIM_MAX_TRANSFER=40961 KELVARO_SHIM_NO_KERNEL_COPY=1", false,
     0x10000, 0x280123, 0x100000},
    {"BufferedSameFileBackToFront",
     "KELVARO_SHIM_MAX_TRANSFER=40961 KELVARO_SHIM_NO_KERNEL_COPY=1", true, 0x1000, 0x250001,
     0x1801},
    {"BufferedSameFileFrontToBack",
     "KELVARO_SHIM_MAX_TRANSFER=40961 KELVARO_SHIM_NO_KERNEL_COPY=1", true, 0x1801, 0x250001,
     0x1000},
    {"KernelCopySameFileFarApart", "KELVARO_SHIM_MAX_TRANSFER=40961", true, 0x0, 0x180001,
     0x200003},
};

class ShortTransferTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortTransferTest, CopiesExactly) {
  const ShortCase& c = GetParam();
  ScratchDir dir;
  const std::string source = pattern_bytes(source_size, 1);
  const std::string original = c.same_file ? source : pattern_bytes(destination_size, 2);
  dir.write("src", source);
  dir.write("dst", original);
  const std::string from = c.same_file ? "dst" : "src";
  const ToolRun run = run_shell(shim_command(c.settings) + " " + from + " dst " +
                                    hex(c.start) + " " + hex(c.start + c.length) + " " +
                                    hex(c.to),
                                dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir.file("shim-loaded")))
      << "the preload library was not loaded; the case tests nothing";
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(dir.read("dst") == expected_copy(original, source, c.start, c.length, c.to));
}

INSTANTIATE_TEST_SUITE_P(Table, ShortTransferTest, ::testing::ValuesIn(short_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---------------------------------------------------------------------------
// A source that shrinks after the first bytes are written: the tool says
// the source ended, restores the length and names the range it wrote,
// including what a kernel copy wrote before the fallback found the end.

struct ShrinkCase {
  const char* name;
  const char* settings;
  std::uint64_t to;
  std::uint64_t touched_begin, touched_end;
};

constexpr std::uint64_t shrunk_size = 0x180000;

const ShrinkCase shrink_cases[] = {
    // Back to front: the last piece landed at 0x300000..0x400000, cut back
    // to the old end.
    {"BufferedBackToFront", "KELVARO_SHIM_NO_KERNEL_COPY=1", to_growing, to_growing + 2 * MiB,
     destination_size},
    // Front to back: a kernel copy moved the block's bytes up to the new
    // end of the source before the fallback found it short.
    {"KernelCopyFrontToBack", "KELVARO_SHIM_MAX_TRANSFER=1048576", to_inside, to_inside,
     to_inside + shrunk_size - block_start},
};

class ShrinkTest : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkTest, ReportsTheSourceEnded) {
  const ShrinkCase& c = GetParam();
  ScratchDir dir;
  const std::string source = pattern_bytes(source_size, 1);
  const std::string original = pattern_bytes(destination_size, 2);
  dir.write("src", source);
  dir.write("dst", original);
  const FileState before = file_state(dir.file("dst"));
  std::string command = shim_command(std::string(c.settings) +
                                     " KELVARO_SHIM_SHRINK_PATH=src"
                                     " KELVARO_SHIM_SHRINK_TO=" +
                                     std::to_string(shrunk_size));
  append_args(command, block_args("src", "dst", c.to));
  const ToolRun run = run_shell(command, dir.path());

  expect_failed_run(run, printed_length(c.to) +
                             "Error: Could not read file src: it ended before the end of the "
                             "block.\n" +
                             note_line("dst", c.touched_begin, c.touched_end) + "\n");
  EXPECT_EQ(file_state(dir.file("src")).size, shrunk_size) << "the source never shrank";
  std::string expected = original;
  const std::string copied = expected_copy(original, source, block_start, block_length, c.to);
  expected.replace(c.touched_begin, c.touched_end - c.touched_begin,
                   copied.substr(c.touched_begin, c.touched_end - c.touched_begin));
  const std::string after = dir.read("dst");
  EXPECT_EQ(after.size(), original.size());
  EXPECT_TRUE(after == expected) << "bytes outside the reported range changed";
  EXPECT_EQ(file_state(dir.file("dst")).blocks, before.blocks);
}

INSTANTIATE_TEST_SUITE_P(Table, ShrinkTest, ::testing::ValuesIn(shrink_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---------------------------------------------------------------------------
// Runs refused, or failing on their first write, without any tracing: the
// destination is left byte-identical.

struct RefusedCase {
  const char* name;
  // Run in the scratch directory, which holds "src" (64 KiB) and "dst"
  // (8 KiB) first.
  const char* setup;
  const char* command;
  const char* expected_out;
  int expected_exit;
};

const RefusedCase refused_cases[] = {
    // The limit is 0x1000 bytes (set with prlimit, which counts bytes, unlike
    // ulimit -f, whose unit differs between shells).
    {"FileSizeLimitBelowGrowingBlock", "truncate -s 2000 dst",
     "prlimit --fsize=4096 \"$KELVARO\" src dst 0 1000 10",
     "1000Warning: Writing past end of copy to file!\n\n"
     "Error: Could not write to file dst: File too large (the block would end past the "
     "file size limit).\n\n",
     1},
    {"FileSizeLimitBelowBlockInsideFile", "", "prlimit --fsize=4096 \"$KELVARO\" src dst 0 10 1800",
     "10Error: Could not write to file dst: File too large (the block would end past the "
     "file size limit).\n\n",
     1},
    {"FileSizeLimitAtBlockEnd", "truncate -s 2000 dst",
     "prlimit --fsize=4096 \"$KELVARO\" src dst 0 800 800",
     "800Warning: Writing past end of copy to file!\n\n", 0},
    {"FullDevice", "", "\"$KELVARO\" src /dev/full 0 1000 0",
     "1000Warning: Writing past end of copy to file!\n\n"
     "Error: Could not write to file /dev/full: No space left on device.\n\n",
     1},
    {"FifoSource", "mkfifo fifo", "\"$KELVARO\" fifo dst 0 10 0",
     "\nError: File fifo could not be opened: Illegal seek.\n\n", 1},
    // The FIFO has a writer, so opening it does not depend on O_NONBLOCK.
    {"FifoSourceWithWriter", "mkfifo fifo",
     "sleep 30 >fifo & writer=$!; \"$KELVARO\" fifo dst 0 10 0; status=$?; "
     "kill $writer; exit $status",
     "\nError: File fifo could not be opened: Illegal seek.\n\n", 1},
    {"FifoDestination", "mkfifo fifo", "\"$KELVARO\" src fifo 0 10 0",
     "\nError: File fifo could not be opened: Illegal seek.\n\n", 1},
    {"DirectorySource", "mkdir dir", "\"$KELVARO\" dir dst 0 10 0",
     "\nError: File dir could not be opened: Is a directory.\n\n", 1},
    {"DirectoryDestination", "mkdir dir", "\"$KELVARO\" src dir 0 10 0",
     "\nError: File dir could not be opened: Is a directory.\n\n", 1},
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, ReportsAndLeavesTheDestinationAlone) {
  const RefusedCase& c = GetParam();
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

// ---------------------------------------------------------------------------
// Full and read-only file systems.

// A destination on a small tmpfs with `free` bytes left: 64 KiB of pattern
// bytes, the rest of the space taken by a filler file.
struct FullTmpfs {
  ScratchDir dir;
  std::string mount_point;
  std::unique_ptr<ScopedMount> mount;
  std::string error;

  explicit FullTmpfs(std::uint64_t free) : mount_point(dir.file("mnt")) {
    std::filesystem::create_directory(mount_point);
    mount = ScopedMount::make("mount -t tmpfs -o size=1m kelvaro-test " +
                                  shell_quote(mount_point),
                              mount_point, error);
    if (!mount) return;
    write_file(mount_point + "/dst", pattern_bytes(0x10000, 2));
    struct statvfs vfs {};
    ::statvfs(mount_point.c_str(), &vfs);
    const std::uint64_t available = vfs.f_bavail * vfs.f_frsize;
    write_file(mount_point + "/filler", std::string(available - free, 'f'));
  }
};

TEST(FullFileSystem, TmpfsReservationFailsAndNothingChanges) {
  KELVARO_REQUIRE_ROOT();
  FullTmpfs fs(256 * 1024);
  ASSERT_TRUE(fs.mount) << fs.error;
  const std::string dst = fs.mount_point + "/dst";
  const std::string source = pattern_bytes(MiB, 1);
  fs.dir.write("src", source);
  const std::string original = read_file(dst);
  const FileState before = file_state(dst);
  const std::uint64_t free_before = free_blocks(fs.mount_point);

  const ToolRun run = run_tool({"src", dst, "0", "80000", "8000"}, fs.dir.path());
  expect_failed_run(run, "80000" + warning_text + "Error: Could not reserve space in file " +
                             dst + ": No space left on device.\n\n");
  EXPECT_TRUE(read_file(dst) == original);
  EXPECT_EQ(file_state(dst).size, before.size);
  EXPECT_EQ(file_state(dst).blocks, before.blocks);
  EXPECT_EQ(free_blocks(fs.mount_point), free_before);
}

// Where the file system cannot reserve, the copy runs until the space runs
// out; the length comes back and the report names the bytes written below
// the old end.
TEST(FullFileSystem, TmpfsFillsUpMidCopyWithoutReservation) {
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("strace");
  for (const char* paths : {"", BUFFERED_ONLY}) {
    SCOPED_TRACE(*paths == '\0' ? "kernel copy" : "buffered");
    FullTmpfs fs(256 * 1024);
    ASSERT_TRUE(fs.mount) << fs.error;
    const std::string dst = real_path(fs.mount_point) + "/dst";
    // The block lies further from where it lands than its length, so every
    // path copies it front to back in one piece.
    const std::string source = pattern_bytes(2 * MiB, 1);
    fs.dir.write("src", source);
    const std::string original = read_file(dst);
    const FileState before = file_state(dst);

    const ToolRun run = run_shell(strace_command + "-P " + shell_quote(dst) +
                                      " -e inject=fallocate:error=EOPNOTSUPP" + paths +
                                      " \"$KELVARO\" src " + shell_quote(dst) +
                                      " 100000 180000 8000",
                                  fs.dir.path());
    expect_failed_run(run, "80000" + warning_text + "Error: Could not write to file " + dst +
                               ": No space left on device.\n" +
                               note_line(dst, 0x8000, 0x10000) + "\n");
    const std::string after = read_file(dst);
    EXPECT_EQ(after.size(), original.size());
    EXPECT_TRUE(after.substr(0, 0x8000) == original.substr(0, 0x8000));
    EXPECT_TRUE(after.substr(0x8000) == source.substr(0x100000, 0x8000))
        << "the reported range does not hold the block's bytes";
    EXPECT_EQ(file_state(dst).blocks, before.blocks);
  }
}

// A small ext4 file system in a loop image, with 4 KiB blocks.
struct Ext4Image {
  ScratchDir dir;
  std::string mount_point;
  std::unique_ptr<ScopedMount> mount;
  std::string error;

  Ext4Image() : mount_point(dir.file("mnt")) {
    std::filesystem::create_directory(mount_point);
    const std::string image = dir.file("ext4.img");
    const ToolRun made = run_shell("truncate -s 32M " + shell_quote(image) +
                                   " && mkfs.ext4 -q -F -b 4096 " + shell_quote(image) +
                                   " 2>&1");
    if (made.exit_code != 0) {
      error = "mkfs.ext4 failed: " + made.out;
      return;
    }
    mount = ScopedMount::make("mount -o loop " + shell_quote(image) + " " +
                                  shell_quote(mount_point),
                              mount_point, error);
  }
};

// ext4 keeps the blocks a failed reservation allocated: past the end of the
// file until the length is set again, and inside holes until punched out.
TEST(FullFileSystem, Ext4ReservationFailsAndEveryBlockIsGivenBack) {
  KELVARO_REQUIRE_ROOT();
  KELVARO_REQUIRE_PROGRAM("mkfs.ext4");
  struct Case {
    const char* name;
    std::uint64_t destination_size;  // sparse but for 64 KiB of data at 0
    const char* to;
    bool grows;
  };
  for (const Case& c : {Case{"growing the file", 0x10000, "8000", true},
                        Case{"filling holes inside the file", 80 * MiB, "4000", false}}) {
    SCOPED_TRACE(c.name);
    Ext4Image fs;
    ASSERT_TRUE(fs.mount) << fs.error;
    const std::string dst = fs.mount_point + "/dst";
    write_file(dst, pattern_bytes(0x10000, 2));
    std::filesystem::resize_file(dst, c.destination_size);
    // A sparse 48 MiB source: the block is larger than the file system.
    fs.dir.write("src", "");
    std::filesystem::resize_file(fs.dir.file("src"), 48 * MiB);
    // Let delayed allocation settle so that the counts compare like with like.
    ASSERT_EQ(run_shell("sync -f " + shell_quote(dst)).exit_code, 0);
    const std::string original = read_file(dst);
    const FileState before = file_state(dst);
    const std::uint64_t free_before = free_blocks(fs.mount_point);

    const ToolRun run = run_tool({"src", dst, "0", "2800000", c.to}, fs.dir.path());
    expect_failed_run(run, std::string("2800000") + (c.grows ? warning_text : "") +
                               "Error: Could not reserve space in file " + dst +
                               ": No space left on device.\n\n");
    EXPECT_TRUE(read_file(dst) == original);
    EXPECT_EQ(file_state(dst).size, before.size);
    EXPECT_EQ(file_state(dst).blocks, before.blocks) << "blocks stayed allocated";
    // The journal may hold a few blocks for a while; a leak is thousands.
    EXPECT_GE(free_blocks(fs.mount_point) + 16, free_before);
  }
}

// Space the user preallocated in the destination reads as zeros, as holes
// do, but is not the tool's to give back after a failed run. The block
// lands half on preallocated space, half on a real hole, which is all the
// reservation takes.
TEST(Reservation, PreallocatedSpaceInTheDestinationIsKept) {
  KELVARO_REQUIRE_PROGRAM("strace");
  KELVARO_REQUIRE_PROGRAM("fallocate");
  ScratchDir dir;
  dir.write("src", pattern_bytes(4 * MiB, 1));
  dir.write("dst", pattern_bytes(0x10000, 2));
  ASSERT_EQ(run_shell("fallocate -l 4MiB dst && truncate -s 8MiB dst && sync -f dst", dir.path())
                .exit_code,
            0);
  // Not read before the run: cached pages over preallocated space count as
  // data to SEEK_HOLE, which would hide the fault.
  std::string original = pattern_bytes(0x10000, 2);
  original.resize(8 * MiB, '\0');
  const FileState before = file_state(dir.file("dst"));

  const ToolRun run = run_shell(strace_command +
                                    "-e inject=fallocate:error=ENOSPC:when=1 \"$KELVARO\" src dst "
                                    "0 400000 200000",
                                dir.path());
  expect_failed_run(run, "400000Error: Could not reserve space in file dst: No space left "
                         "on device.\n\n");
  EXPECT_TRUE(dir.read("dst") == original);
  EXPECT_EQ(file_state(dir.file("dst")).blocks, before.blocks)
      << "the preallocated space was given up";
}

TEST(ReadOnlyFileSystem, DestinationIsRefusedAndSourceIsCopiedFrom) {
  KELVARO_REQUIRE_ROOT();
  ScratchDir dir;
  const std::string inner = dir.file("inner");
  const std::string view = dir.file("ro");
  std::filesystem::create_directory(inner);
  std::filesystem::create_directory(view);
  const std::string source = pattern_bytes(0x10000, 1);
  const std::string original = pattern_bytes(0x2000, 2);
  write_file(inner + "/src", source);
  write_file(inner + "/dst", original);
  write_file(dir.file("dst"), original);
  std::string error;
  const auto mount =
      ScopedMount::make("mount --bind " + shell_quote(inner) + " " + shell_quote(view) +
                            " && mount -o remount,bind,ro " + shell_quote(view),
                        view, error);
  ASSERT_TRUE(mount) << error;

  const ToolRun refused = run_tool({"ro/src", "ro/dst", "0", "10", "0"}, dir.path());
  expect_failed_run(refused, "\nError: File ro/dst could not be opened: Read-only file system.\n\n");
  EXPECT_TRUE(read_file(inner + "/dst") == original);

  const ToolRun copied = run_tool({"ro/src", "dst", "0", "1000", "800"}, dir.path());
  EXPECT_EQ(copied.exit_code, 0) << copied.out;
  EXPECT_EQ(copied.out, "1000");
  EXPECT_TRUE(read_file(dir.file("dst")) == expected_copy(original, source, 0, 0x1000, 0x800));
}

// ---------------------------------------------------------------------------
// Several runs at once, each writing its own range of one destination, some
// growing it: every byte lands where its run put it.

TEST(ConcurrentRuns, DisjointRangesOfOneDestinationAllLand) {
  ScratchDir dir;
  constexpr int runs = 8;
  constexpr std::uint64_t piece = 0x140001;  // more than one buffer piece, odd
  const std::string source = pattern_bytes(runs * piece, 1);
  const std::string original = pattern_bytes(4 * piece + 0x123, 2);
  dir.write("src", source);
  dir.write("dst", original);

  std::string command;
  std::string expected = original;
  for (int i = 0; i < runs; ++i) {
    // Run i copies source piece (runs - 1 - i) to destination piece i.
    const std::uint64_t from = static_cast<std::uint64_t>(runs - 1 - i) * piece;
    const std::uint64_t to = static_cast<std::uint64_t>(i) * piece;
    command += "\"$KELVARO\" src dst " + hex(from) + " " + hex(from + piece) + " " + hex(to) +
               " >out" + std::to_string(i) + " & pids=\"$pids $!\"\n";
    expected = expected_copy(expected, source, from, piece, to);
  }
  command += "status=0; for pid in $pids; do wait $pid || status=1; done; exit $status";
  const ToolRun run = run_shell(command, dir.path());
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (int i = 0; i < runs; ++i) {
    const std::string out = dir.read("out" + std::to_string(i));
    EXPECT_EQ(out.substr(0, hex(piece).size()), hex(piece)) << "run " << i;
  }
  EXPECT_TRUE(dir.read("dst") == expected);
}

}  // namespace
}  // namespace kelvaro::testing
