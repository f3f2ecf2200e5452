// Runs that fail on purpose, or must ride out a misbehaving kernel: errors
// injected with strace into reads, writes, closes and the in-kernel
// copies, and transfers cut short by a preload library. A failing run
// must exit 1 (not die of a signal, not hang), say which file failed and
// why, and leave every byte outside the range it reports as it was, with
// the length set back. A run that can ride it out must copy the block
// exactly, and the trace shows which path finished it.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "injected_cases.h"
#include "methods.h"
#include "syscalls.h"
#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

using namespace injected;

// ---------------------------------------------------------------------------
// Errors injected with strace into the source's reads, the destination's
// writes and close, and the kernel copy calls.

struct InjectCase {
  const char* name;
  // strace options; {src} and {dst} stand for the two files' paths.
  std::string strace_options;
  std::uint64_t to;
  // The error line, with {src} and {dst} as above.
  const char* error_line;
  // Whether the run wrote to the destination before it failed: its old
  // bytes are put back, and the report says so.
  bool wrote;
  // The part of the destination reported as possibly holding part of the
  // block, and left holding exactly that part of it; empty when every byte
  // is as it was.
  std::uint64_t touched_begin = 0, touched_end = 0;
  // What the case needs of the tool's system layer, if anything.
  std::optional<Interface> needs = std::nullopt;
};

// Keeps the kernel copy paths out of the way so that the buffered path's
// reads and writes are the ones failing.
const std::string buffered_only = " " + refuse_kernel_copies();

// `injection` into the calls on the file {src} or {dst}, the kernel copies
// refused.
std::string on_source(const std::string& injection) {
  return "-P {src} " + injection + buffered_only;
}
std::string on_destination(const std::string& injection) {
  return "-P {dst} " + injection + buffered_only;
}

const InjectCase inject_cases[] = {
    {"SourceReadFailsAtOnce", on_source(inject(Call::pread, "error=EIO")), to_growing,
     "Error: Could not read file {src}: Input/output error.\n", false},
    {"SourceReadFailsAfterOnePiece", on_source(inject(Call::pread, "error=EIO:when=2")),
     to_inside, "Error: Could not read file {src}: Input/output error.\n", true},
    {"DestinationWriteFailsAtOnce", on_destination(inject(Call::pwrite, "error=EIO")),
     to_growing, "Error: Could not write to file {dst}: Input/output error.\n", false},
    // The first piece (the block's first 2 MiB, or its last ones where the
    // pieces go back to front) lies partly below the old end.
    {"DestinationWriteFailsAfterFirstPieceOfGrowingBlock",
     on_destination(inject(Call::pwrite, "error=EIO:when=2")), to_growing,
     "Error: Could not write to file {dst}: Input/output error.\n", true},
    // The first piece reached past the old end; that part is gone with the
    // length set back, the rest put back. Back to front, the first piece
    // lies wholly past the old end.
    {"DestinationWriteFailsAfterPieceReachingPastTheEnd",
     on_destination(inject(Call::pwrite, "error=EIO:when=2")), to_mostly_past_end,
     "Error: Could not write to file {dst}: Input/output error.\n", true},
    {"DestinationWriteFailsAfterFirstPiece",
     on_destination(inject(Call::pwrite, "error=ENOSPC:when=2")), to_inside,
     "Error: Could not write to file {dst}: No space left on device.\n", true},
    // A write that reports nothing written is an error, not a loop.
    {"DestinationWriteWritesNothing", on_destination(inject(Call::pwrite, "retval=0")),
     to_inside, "Error: Could not write to file {dst}: no bytes were written.\n", false},
    {"KernelCopyFails", "-P {dst} " + inject(Call::copy_file_range, "error=EIO"), to_growing,
     "Error: Could not copy from file {src} to file {dst}: Input/output error.\n", false, 0, 0,
     Interface::in_kernel_copy},
    {"KernelCopyRunsOutOfSpace", "-P {dst} " + inject(Call::copy_file_range, "error=ENOSPC"),
     to_growing, "Error: Could not write to file {dst}: No space left on device.\n", false, 0, 0,
     Interface::in_kernel_copy},
    {"SendfileFails",
     "-P {dst} " + inject(Call::copy_file_range, "error=EXDEV") + " " +
         inject(Call::sendfile, "error=EIO"),
     to_growing, "Error: Could not copy from file {src} to file {dst}: Input/output error.\n",
     false, 0, 0, Interface::in_kernel_copy},
    // The whole block was handed to the file system, and the descriptor is
    // gone, before close failed: nothing can be put back.
    {"DestinationCloseFails", "-P {dst} " + inject(Call::close, "error=EIO"), to_inside,
     "Error: Could not close file {dst}: Input/output error.\n", true, to_inside,
     to_inside + block_length},
};

void PrintTo(const InjectCase& c, std::ostream* os) { *os << c.name; }

class InjectTest : public ::testing::TestWithParam<InjectCase> {};

TEST_P(InjectTest, FailsWithReportAndKeepsWhatWasNotWritten) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  const InjectCase& c = GetParam();
  if (c.needs) {
    KELVARO_REQUIRE_TOOL_INTERFACE(*c.needs);
  }
  const ReportedRange touched{c.touched_begin, c.touched_end};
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
  if (touched.begin < touched.end) {
    expected_out += note_line(dst, touched.begin, touched.end);
  } else if (c.wrote) {
    expected_out += as_it_was_line(dst);
  }
  expect_failed_run(run, expected_out + "\n");
  EXPECT_NE(dir.read("trace").find("(INJECTED)"), std::string::npos)
      << "strace injected nothing; the case tests nothing";

  std::string expected = original;
  if (touched.begin < touched.end) {
    const std::string copied = expected_copy(original, source, block_start, block_length, c.to);
    expected.replace(to_size(touched.begin), to_size(touched.end - touched.begin),
                     copied.substr(to_size(touched.begin), to_size(touched.end - touched.begin)));
  }
  const std::string after = read_file(dst);
  EXPECT_EQ(after.size(), original.size());
  EXPECT_TRUE(after == expected) << "bytes changed that the report does not name";
  EXPECT_EQ(file_state(dst).blocks, before.blocks) << "space is still allocated";
}

INSTANTIATE_TEST_SUITE_P(Table, InjectTest, ::testing::ValuesIn(inject_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// When setting the length back fails too, the message says so, and the
// reported range is what lies past the old end, where the block's bytes
// stay: of the first piece, the block's first 2 MiB, or its last ones
// where the pieces go back to front. Below the old end every byte is put
// back.
TEST(InjectFailures, LengthThatCannotBeSetBackIsReported) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  const TracedFiles files;
  const ScratchDir& dir = files.dir;
  const std::string& src = files.src;
  const std::string& dst = files.dst;
  const std::string& original = files.original;
  const std::uint64_t first_piece = goes_back_to_front(to_mostly_past_end)
                                        ? to_mostly_past_end + block_length - piece
                                        : to_mostly_past_end;

  std::string command = strace_command + "-P " + shell_quote(dst) + " " +
                        inject(Call::pwrite, "error=EIO:when=2") + " " +
                        inject(Call::ftruncate, "error=EIO") + buffered_only + " \"$KELVARO\"";
  append_args(command, block_args(src, dst, to_mostly_past_end));
  const ToolRun run = run_shell(command, dir.path());

  expect_failed_run(run, printed_length(to_mostly_past_end) + "Error: Could not write to file " +
                             dst + ": Input/output error.\nError: Could not set the length of file " +
                             dst + " back to " + hex(destination_size) +
                             " (hex): Input/output error.\n" +
                             note_line(dst, std::max(first_piece, destination_size),
                                       first_piece + piece) +
                             "\n");
  const std::string after = read_file(dst);
  EXPECT_EQ(after.size(), first_piece + piece);
  EXPECT_TRUE(after.substr(0, destination_size) == original)
      << "a byte below the old end was not put back";
}

// ---------------------------------------------------------------------------
// Injections the tool must ride out: in-kernel copies that are not
// supported for the pair of files or copy nothing, from the first call or
// part way through the block, and interrupted calls. Each hand-over
// finishes the block exactly, and the trace shows which path finished it.

// Where the block comes from and goes to.
enum class Layout {
  // The traced files above; the block grows the destination.
  two_files,
  // One 5 MiB file on tmpfs; the block lands 1 MiB and a bit above its
  // source, so the kernel copies it in several pieces, back to front.
  same_file_backward,
  // The same, landing 1 MiB and a bit below its source: front to back.
  same_file_forward,
  // From the scratch directory into a file on tmpfs.
  ext4_to_tmpfs,
};

struct Geometry {
  std::uint64_t start;
  std::uint64_t length;
  std::uint64_t to;
};

Geometry geometry(Layout layout) {
  constexpr std::uint64_t length = 3 * MiB + 0x123;
  constexpr std::uint64_t distance = MiB + 0x101;
  switch (layout) {
    case Layout::two_files: return {block_start, block_length, to_growing};
    case Layout::same_file_backward: return {0x1003, length, 0x1003 + distance};
    case Layout::same_file_forward: return {0x1003 + distance, length, 0x1003};
    case Layout::ext4_to_tmpfs: break;
  }
  return {0x10001, length, 0x8003};
}

struct FallbackCase {
  std::string name;
  Layout layout;
  std::string strace_options;
  Call finishing_call;              // must succeed in the trace
  std::optional<Call> absent_call;  // must not appear in the trace, if set
  // The injections go into the in-kernel copies, which a system layer
  // without them never makes.
  bool into_kernel_copies = true;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

std::vector<FallbackCase> fallback_cases() {
  std::vector<FallbackCase> cases;
  const auto copy_file_range = [](const std::string& what) {
    return inject(Call::copy_file_range, what);
  };
  const auto sendfile = [](const std::string& what) { return inject(Call::sendfile, what); };
  // From the first call on.
  for (const std::string error :
       {"ENOSYS", "EXDEV", "EINVAL", "EOPNOTSUPP", "EPERM", "EBADF", "ETXTBSY"}) {
    cases.push_back({"TwoFiles" + error + "HandsOverToSendfile", Layout::two_files,
                     copy_file_range("error=" + error), Call::sendfile, {}});
    cases.push_back({"TwoFiles" + error + "HandsOverToBuffered", Layout::two_files,
                     copy_file_range("error=" + error) + " " + sendfile("error=" + error),
                     Call::pwrite, {}});
  }
  cases.push_back({"TwoFilesCopyNothingHandsOverToSendfile", Layout::two_files,
                   copy_file_range("retval=0"), Call::sendfile, {}});
  cases.push_back({"TwoFilesBothCopyNothingHandOverToBuffered", Layout::two_files,
                   copy_file_range("retval=0") + " " + sendfile("retval=0"), Call::pwrite, {}});
  cases.push_back({"TwoFilesInterruptedCopyIsRetried", Layout::two_files,
                   copy_file_range("error=EINTR:when=1+2"), Call::copy_file_range,
                   Call::sendfile});
  cases.push_back({"TwoFilesInterruptedReadsAndWritesAreRetried", Layout::two_files,
                   inject(Call::pread, "error=EINTR:when=1+2") + " " +
                       inject(Call::pwrite, "error=EINTR:when=1+2") + buffered_only,
                   Call::pwrite, {}, false});
  // Part way through the block.
  for (const std::string error : {"ENOSYS", "EXDEV", "EINVAL", "EOPNOTSUPP", "EPERM", "EACCES",
                                  "EBADF", "ETXTBSY", "ENOENT", "EFBIG"}) {
    // The first piece went through copy_file_range; sendfile takes over.
    cases.push_back({"SameFile" + error + "HandsOverToSendfile", Layout::same_file_backward,
                     copy_file_range("error=" + error + ":when=2"), Call::sendfile, {}});
    // One piece each through copy_file_range and sendfile, the rest
    // through the buffered path.
    cases.push_back({"SameFile" + error + "HandsOverToBuffered", Layout::same_file_forward,
                     copy_file_range("error=" + error + ":when=2") + " " +
                         sendfile("error=" + error + ":when=2"),
                     Call::pwrite, {}});
    cases.push_back({"Ext4ToTmpfsSendfile" + error + "HandsOverToBuffered",
                     Layout::ext4_to_tmpfs,
                     copy_file_range("error=EXDEV") + " " + sendfile("error=" + error),
                     Call::pwrite, {}});
  }
  cases.push_back({"SameFileCopyNothingHandsOverToSendfile", Layout::same_file_backward,
                   copy_file_range("retval=0:when=2"), Call::sendfile, {}});
  cases.push_back({"SameFileBothCopyNothingHandOverToBuffered", Layout::same_file_forward,
                   copy_file_range("retval=0:when=2") + " " + sendfile("retval=0:when=2"),
                   Call::pwrite, {}});
  cases.push_back({"Ext4ToTmpfsSendfileCopiesNothingHandsOverToBuffered",
                   Layout::ext4_to_tmpfs,
                   copy_file_range("error=EXDEV") + " " + sendfile("retval=0"), Call::pwrite,
                   {}});
  cases.push_back({"SameFileInterruptedCopyIsRetried", Layout::same_file_backward,
                   copy_file_range("error=EINTR:when=1+2"), Call::copy_file_range,
                   Call::sendfile});
  cases.push_back({"Ext4ToTmpfsInterruptedSendfileIsRetried", Layout::ext4_to_tmpfs,
                   copy_file_range("error=EXDEV") + " " + sendfile("error=EINTR:when=1+2"),
                   Call::sendfile, Call::pwrite});
  return cases;
}

class FallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTest, FinishesTheBlockExactly) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  const FallbackCase& c = GetParam();
  if (c.into_kernel_copies) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::in_kernel_copy);
  }
  const Geometry g = geometry(c.layout);
  const bool same_file =
      c.layout == Layout::same_file_backward || c.layout == Layout::same_file_forward;
  ScratchDir shm("/dev/shm");
  ScratchDir scratch;
  const ScratchDir& work = c.layout == Layout::two_files ? scratch : shm;
  const std::string dst = real_path(work.path()) + "/dst";
  const std::string src = same_file ? dst : real_path(scratch.path()) + "/src";
  const std::string source =
      pattern_bytes(c.layout == Layout::two_files ? source_size : 5 * MiB, 1);
  const std::string original =
      same_file ? source
                : pattern_bytes(c.layout == Layout::two_files ? destination_size : 4 * MiB, 2);
  write_file(src, source);
  if (!same_file) write_file(dst, original);

  std::string command = strace_command + "-P " + shell_quote(src) + " -P " + shell_quote(dst) +
                        " " + c.strace_options + " \"$KELVARO\"";
  append_args(command, {src, dst, hex(g.start), hex(g.start + g.length), hex(g.to)});
  const ToolRun run = run_shell(command, work.path());

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, hex(g.length) + (g.to + g.length > original.size() ? warning_text : ""));
  const std::string expected = expected_copy(original, source, g.start, g.length, g.to);
  const std::string actual = read_file(dst);
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "the destination differs from a copy through a buffer";
  const std::string trace = work.read("trace");
  EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << "strace injected nothing";
  EXPECT_TRUE(trace_has_successful_call(trace, c.finishing_call))
      << "no successful " << syscall_name(c.finishing_call) << " in the trace:\n"
      << trace;
  if (c.absent_call) {
    EXPECT_FALSE(trace_has_call(trace, *c.absent_call))
        << syscall_name(*c.absent_call) << " ran although nothing had to hand over";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FallbackTest, ::testing::ValuesIn(fallback_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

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

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortTransferTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortTransferTest, CopiesExactly) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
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


}  // namespace
}  // namespace kelvaro::testing
