// The built tool under strace, with the kernel copy calls made to fail the
// way a kernel or file system says "not supported", to copy nothing, or to
// be interrupted, part way through a block: each fallback finishes the
// block exactly, within tmpfs (one file, ranges overlapping) and from ext4
// to tmpfs. Large blocks, which read ahead on a second thread, are run with
// that thread refused, and with a read failing behind it.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace kelvaro::testing {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string real_path(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

#define SKIP_WITHOUT_STRACE()                                               \
  do {                                                                      \
    if (!have_program("strace")) GTEST_SKIP() << "strace is not installed"; \
  } while (false)

// strace following every thread, writing its trace to the file "trace". A
// sanitizer build's leak check cannot run under ptrace.
std::string strace_prefix(const std::string& options) {
  return "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o trace " +
         options + " \"$KELVARO\"";
}

// Where the block comes from and goes to.
enum class Layout {
  // One 5 MiB file on tmpfs; the block lands 1 MiB and a bit above its
  // source, so the kernel copies it in several pieces, back to front.
  same_file_backward,
  // The same, landing 1 MiB and a bit below its source: front to back.
  same_file_forward,
  // From ext4 (the scratch directory) into a file on tmpfs.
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
  std::string finishing_call;  // must succeed in the trace
  std::string absent_call;     // must not appear in the trace, if set
};

const char* const not_supported_errors[] = {"ENOSYS", "EXDEV",  "EINVAL", "EOPNOTSUPP",
                                            "EPERM",  "EACCES", "EBADF",  "ETXTBSY",
                                            "ENOENT", "EFBIG"};

std::vector<FallbackCase> fallback_cases() {
  std::vector<FallbackCase> cases;
  for (const std::string error : not_supported_errors) {
    // The first piece went through copy_file_range; sendfile takes over.
    cases.push_back({"SameFile" + error + "HandsOverToSendfile", Layout::same_file_backward,
                     "-e inject=copy_file_range:error=" + error + ":when=2", "sendfile(", ""});
    // One piece each through copy_file_range and sendfile, the rest
    // through the buffered path.
    cases.push_back({"SameFile" + error + "HandsOverToBuffered", Layout::same_file_forward,
                     "-e inject=copy_file_range:error=" + error +
                         ":when=2 -e inject=sendfile:error=" + error + ":when=2",
                     "pwrite64(", ""});
    cases.push_back({"Ext4ToTmpfsSendfile" + error + "HandsOverToBuffered",
                     Layout::ext4_to_tmpfs,
                     "-e inject=copy_file_range:error=EXDEV -e inject=sendfile:error=" + error,
                     "pwrite64(", ""});
  }
  cases.push_back({"SameFileCopyNothingHandsOverToSendfile", Layout::same_file_backward,
                   "-e inject=copy_file_range:retval=0:when=2", "sendfile(", ""});
  cases.push_back({"SameFileBothCopyNothingHandsOverToBuffered", Layout::same_file_forward,
                   "-e inject=copy_file_range:retval=0:when=2 -e inject=sendfile:retval=0:when=2",
                   "pwrite64(", ""});
  cases.push_back({"Ext4ToTmpfsSendfileCopiesNothingHandsOverToBuffered",
                   Layout::ext4_to_tmpfs,
                   "-e inject=copy_file_range:error=EXDEV -e inject=sendfile:retval=0",
                   "pwrite64(", ""});
  // Interrupted calls are made again; nothing falls back.
  cases.push_back({"SameFileInterruptedCopyIsRetried", Layout::same_file_backward,
                   "-e inject=copy_file_range:error=EINTR:when=1+2", "copy_file_range(",
                   "sendfile("});
  cases.push_back({"Ext4ToTmpfsInterruptedSendfileIsRetried", Layout::ext4_to_tmpfs,
                   "-e inject=copy_file_range:error=EXDEV -e inject=sendfile:error=EINTR:when=1+2",
                   "sendfile(", "pwrite64("});
  return cases;
}

class KernelFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(KernelFallbackTest, FinishesTheBlockExactly) {
  SKIP_WITHOUT_STRACE();
  const FallbackCase& c = GetParam();
  const Geometry g = geometry(c.layout);
  const bool same_file = c.layout != Layout::ext4_to_tmpfs;
  ScratchDir shm("/dev/shm");
  ScratchDir ext4;
  const std::string dst = real_path(shm.path()) + "/dst";
  const std::string src = same_file ? dst : real_path(ext4.path()) + "/src";
  const std::string source = pattern_bytes(5 * MiB, 1);
  const std::string original = same_file ? source : pattern_bytes(4 * MiB, 2);
  write_file(src, source);
  if (!same_file) write_file(dst, original);

  const ToolRun run = run_shell(strace_prefix("-P " + shell_quote(src) + " -P " +
                                              shell_quote(dst) + " " + c.strace_options) +
                                    " " + shell_quote(src) + " " + shell_quote(dst) + " " +
                                    hex(g.start) + " " + hex(g.start + g.length) + " " +
                                    hex(g.to),
                                shm.path());

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, hex(g.length));
  const std::string expected = expected_copy(original, source, g.start, g.length, g.to);
  const std::string actual = read_file(dst);
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "the destination differs from a copy through a buffer";
  const std::string trace = shm.read("trace");
  EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << "strace injected nothing";
  EXPECT_TRUE(trace_has_successful_call(trace, c.finishing_call))
      << "no successful " << c.finishing_call << " in the trace:\n"
      << trace;
  if (!c.absent_call.empty()) {
    EXPECT_EQ(trace.find(c.absent_call), std::string::npos)
        << c.absent_call << " ran although nothing had to fall back";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KernelFallbackTest, ::testing::ValuesIn(fallback_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// A block of 16 MiB and more on tmpfs is read ahead on a second thread,
// where the process may run on more than one CPU.

struct LargeBlockCase {
  const char* name;
  const char* strace_options;  // {src} stands for the source's path
  bool copied;                 // the run succeeds
  // On failure: the part of the destination reported, and left, holding
  // part of the block, relative to the block's destination offset.
  std::uint64_t touched_length;
};

constexpr std::uint64_t large_length = 16 * MiB + 0x1001;
constexpr std::uint64_t large_start = 0x2fff;
constexpr std::uint64_t large_to = 0x801;

const LargeBlockCase large_block_cases[] = {
    // No thread can start: the buffered path copies the block alone.
    {"ThreadRefusedFallsBackToBuffered",
     "-e inject=clone3:error=EAGAIN -e inject=clone:error=EAGAIN", true, 0},
    // The third read fails: the two pieces before it are written (front to
    // back), and reported.
    {"ReadFailingAheadReportsWhatWasWritten", "-P {src} -e inject=pread64:error=EIO:when=3",
     false, 2 * (256 << 10)},
};

class LargeBlockTest : public ::testing::TestWithParam<LargeBlockCase> {};

TEST_P(LargeBlockTest, CopiesOrReportsExactly) {
  SKIP_WITHOUT_STRACE();
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "this process may run on one CPU only, where nothing is read ahead";
  }
  const LargeBlockCase& c = GetParam();
  ScratchDir shm("/dev/shm");
  const std::string src = real_path(shm.path()) + "/src";
  const std::string dst = real_path(shm.path()) + "/dst";
  const std::string source = pattern_bytes(large_start + large_length, 3);
  const std::string original = pattern_bytes(large_to + large_length + 0x10, 4);
  write_file(src, source);
  write_file(dst, original);

  std::string options = c.strace_options;
  if (const auto at = options.find("{src}"); at != std::string::npos) {
    options.replace(at, 5, shell_quote(src));
  }
  const ToolRun run = run_shell(strace_prefix(options) + " src dst " + hex(large_start) + " " +
                                    hex(large_start + large_length) + " " + hex(large_to),
                                shm.path());

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  const std::string copied = expected_copy(original, source, large_start, large_length, large_to);
  std::string expected = copied;
  if (c.copied) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, hex(large_length));
  } else {
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, hex(large_length) + "Error: Could not read file src: Input/output error.\n" +
                           "Bytes " + hex(large_to) + " to " + hex(large_to + c.touched_length) +
                           " (hex, end excluded) of dst may now hold part of the block.\n\n");
    expected = original;
    expected.replace(large_to, c.touched_length, copied, large_to, c.touched_length);
  }
  const std::string actual = read_file(dst);
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "the destination differs from what was reported";
  EXPECT_NE(shm.read("trace").find("(INJECTED)"), std::string::npos)
      << "strace injected nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, LargeBlockTest, ::testing::ValuesIn(large_block_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro::testing
