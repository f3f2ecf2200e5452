// Faults that come while the copy is under way: a source that shrinks
// after the first bytes are written, or before a lookup of its data, and
// a failure in one chunk of a block that the parallel method's workers
// copy. The run must exit 1, say why, and leave every byte outside the
// range it reports as it was, with the length set back.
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
// A source that shrinks after the first bytes are written: the tool says
// the source ended, restores the length and puts back what it wrote,
// including what a kernel copy wrote before the fallback found the end.

struct ShrinkCase {
  const char* name;
  const char* settings;
  std::uint64_t to;
  // What the case needs of the tool's system layer.
  Interface needs;
};

constexpr std::uint64_t shrunk_size = 0x180000;

const ShrinkCase shrink_cases[] = {
    // The first piece landed before the source was cut short. Front to
    // back only where the tool tells the two files apart: otherwise this
    // block, which lands above its source offset, goes back to front, and
    // what is left to read after the first piece lies below the new end.
    {"BufferedFrontToBack", "KELVARO_SHIM_NO_KERNEL_COPY=1", to_growing,
     Interface::file_system_types},
    // Front to back: a kernel copy moved the block's bytes up to the new
    // end of the source before the fallback found it short.
    {"KernelCopyFrontToBack", "KELVARO_SHIM_MAX_TRANSFER=1048576", to_inside,
     Interface::in_kernel_copy},
};

void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }

class ShrinkTest : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkTest, ReportsTheSourceEnded) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PRELOADABLE_TOOL();
  const ShrinkCase& c = GetParam();
  KELVARO_REQUIRE_TOOL_INTERFACE(c.needs);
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

  // What it wrote (the first piece, or what a kernel copy moved up to the
  // new end) is put back.
  expect_failed_run(run, printed_length(c.to) +
                             "Error: Could not read file src: it ended before the end of the "
                             "block.\n" +
                             as_it_was_line("dst") + "\n");
  EXPECT_EQ(file_state(dir.file("src")).size, shrunk_size) << "the source never shrank";
  const std::string after = dir.read("dst");
  EXPECT_EQ(after.size(), original.size());
  EXPECT_TRUE(after == original) << "a byte the run wrote was not put back";
  EXPECT_EQ(file_state(dir.file("dst")).blocks, before.blocks);
}

INSTANTIATE_TEST_SUITE_P(Table, ShrinkTest, ::testing::ValuesIn(shrink_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---------------------------------------------------------------------------
// A large block, which the parallel method's workers copy in chunks
// through a mapping of the destination, failing in one worker's chunk: the
// report covers every chunk any worker may have written, and every byte
// outside it is as it was. Or no thread can start, and the block is copied
// all the same. The block is large enough for the parallel method however
// few CPUs the tool may use (with one, the tool's own thread is its only
// worker). (A system layer that cannot tell the two files apart copies
// their close ranges through the buffered path instead, whose report must
// cover what it wrote all the same.)

struct ParallelCase {
  const char* name;
  // strace options ({src} stands for the source's path), or settings of
  // the preload library.
  std::optional<std::string> strace_options;
  const char* shim_settings;
  // The error line; empty when the copy succeeds.
  const char* error_line;
  // Whether the destination's old bytes were kept: then every one is put
  // back. Not where the read that fails is also a read of the
  // destination's old bytes: then the report names every part that may
  // have changed.
  bool kept = false;
  // What the case needs of the tool's system layer, if anything.
  std::optional<Interface> needs = std::nullopt;
};

void PrintTo(const ParallelCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t parallel_length = copy::parallel_threshold_with_few_workers + 0x1001;
static_assert(copy::parallel_threshold_with_few_workers >= copy::parallel_threshold,
              "the block is copied in parallel on any number of CPUs");
constexpr std::uint64_t parallel_start = 0x2fff;
constexpr std::uint64_t parallel_to = 0x801;

const ParallelCase parallel_cases[] = {
    // A read in the chunk from 12 MiB, which one of the workers takes; the
    // destination's old bytes there cannot be read either, where memory is
    // short and they are copied aside before the first write.
    {"ReadFailsInOneChunk", std::nullopt,
     "KELVARO_SHIM_READ_FAILS_AT=13631488 KELVARO_SHIM_MEMORY_AVAILABLE=65536",
     "Error: Could not read file src: Input/output error.\n"},
    {"ReadReturnsNothing", std::nullopt,
     "KELVARO_SHIM_READ_ENDS_AT=13631488 KELVARO_SHIM_MEMORY_AVAILABLE=65536",
     "Error: Could not read file src: it ended before the end of the block.\n"},
    {"SourceShrinksMidCopy", std::nullopt,
     "KELVARO_SHIM_SHRINK_PATH=src KELVARO_SHIM_SHRINK_TO=8388608 "
     "KELVARO_SHIM_SHRINK_AFTER_READS=2",
     "Error: Could not read file src: it ended before the end of the block.\n", true},
    // Only where the tool copies these two files in parallel: a system
    // layer that cannot tell two files apart takes their close ranges for
    // one file's, which may overlap, and starts no thread.
    {"NoThreadCanStart",
     inject(Call::clone3, "error=EAGAIN") + " " + inject(Call::clone, "error=EAGAIN"), nullptr,
     "", false, Interface::file_system_types},
};

class ParallelFaultTest : public ::testing::TestWithParam<ParallelCase> {};

TEST_P(ParallelFaultTest, ReportsEveryChunkThatMayHaveChanged) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  const ParallelCase& c = GetParam();
  if (c.needs) {
    KELVARO_REQUIRE_TOOL_INTERFACE(*c.needs);
  }
  if (c.strace_options) {
    // The tool's own thread is the only worker where it may use one CPU.
    cpu_set_t cpus;
    if (tool_has(Interface::cpu_affinity) && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
        CPU_COUNT(&cpus) < 2) {
      GTEST_SKIP() << "this process may run on one CPU only, where the tool starts no thread "
                      "that could fail to start";
    }
    KELVARO_REQUIRE_PROGRAM("strace");
    // qemu-user starts a thread of its own before the tool runs, and aborts
    // when it cannot.
    KELVARO_REQUIRE_NATIVE_TOOL("strace's injected clone failures also hit the emulator's own "
                                "threads");
  } else {
    KELVARO_REQUIRE_PRELOADABLE_TOOL();
  }
  ScratchDir shm("/dev/shm");
  const std::string src = real_path(shm.path()) + "/src";
  const std::string dst = real_path(shm.path()) + "/dst";
  const std::string source = pattern_bytes(parallel_start + parallel_length, 3);
  // The block grows the destination.
  const std::string original = pattern_bytes(16 * MiB, 4);
  write_file(src, source);
  write_file(dst, original);

  std::string command =
      c.strace_options
          ? strace_command + replace_all(*c.strace_options, "{src}", shell_quote(src)) +
                " \"$KELVARO\""
          : shim_command(c.shim_settings);
  append_args(command, {"src", "dst", hex(parallel_start), hex(parallel_start + parallel_length),
                        hex(parallel_to)});
  const ToolRun run = run_shell(command, shm.path());

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  const std::string copied =
      expected_copy(original, source, parallel_start, parallel_length, parallel_to);
  const std::string printed = hex(parallel_length) + warning_text;
  if (*c.error_line == '\0') {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, printed);
    EXPECT_TRUE(read_file(dst) == copied) << "the destination differs from a copy through a buffer";
  } else {
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out.substr(0, printed.size() + std::string(c.error_line).size()),
              printed + c.error_line);
    if (c.kept) {
      EXPECT_NE(run.out.find(as_it_was_line("dst")), std::string::npos) << run.out;
      EXPECT_TRUE(read_file(dst) == original) << "a chunk a thread wrote was not put back";
    } else {
      EXPECT_NE(run.out.find("Error: Could not keep the original bytes of file dst: "),
                std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("may now hold part of the block"), std::string::npos)
          << "no chunk reported, although the threads had begun";
      expect_only_reported_bytes_changed(read_file(dst), original, copied,
                                         reported_range(run.out));
    }
  }
  if (c.strace_options) {
    EXPECT_NE(shm.read("trace").find("(INJECTED)"), std::string::npos)
        << "strace injected nothing";
  } else {
    EXPECT_TRUE(std::filesystem::exists(shm.file("shim-loaded")))
        << "the preload library was not loaded; the case tests nothing";
  }
  if (std::string(c.shim_settings == nullptr ? "" : c.shim_settings).find("SHRINK") !=
      std::string::npos) {
    EXPECT_EQ(file_state(src).size, 8 * MiB) << "the source never shrank";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParallelFaultTest, ::testing::ValuesIn(parallel_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A source cut short before its first run of data was even looked up: a
// block that then holds no data is still checked against the source's end.
// (strace holds the lookup back while the shell cuts the source; the shell
// waits for the length check to show in the trace, however slowly the tool
// starts, for example under valgrind.)
TEST(Shrinking, SourceCutBeforeALookupOfItsDataIsReported) {
  KELVARO_REQUIRE_LINUX_BUILD(needs_the_linux_build);
  KELVARO_REQUIRE_PROGRAM("strace");
  ScratchDir dir;
  dir.write("src", "");
  ASSERT_EQ(::truncate(dir.file("src").c_str(), 8 * MiB), 0);
  const std::string original = pattern_bytes(8 * MiB, 2);
  dir.write("dst", original);
  // The source's first lseek measures it; its second is the first lookup of
  // its data. Only calls on the source are traced, and so counted.
  const ToolRun run = run_shell(
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; export ASAN_OPTIONS; "
      "strace -o trace -P src " + trace_only(Call::lseek) + " " +
          inject(Call::lseek, "delay_enter=1500000:when=2") +
          " \"$KELVARO\" src dst 0 800000 0 > out 2> err & pid=$!; i=0; "
      "until grep -q SEEK_END trace 2> /dev/null || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); "
      "done; truncate -s 0 src; wait $pid; echo \"exit $?\"",
      dir.path());
  EXPECT_EQ(run.out, "exit 1\n");
  const std::string trace = dir.read("trace");
  const std::size_t lookup = trace.find("SEEK_DATA");
  EXPECT_TRUE(lookup != std::string::npos &&
              trace.substr(lookup, trace.find('\n', lookup) - lookup).find("(DELAYED)") !=
                  std::string::npos)
      << "strace did not hold back the lookup of the source's data:\n" << trace;
  EXPECT_EQ(dir.read("out"),
            "800000Error: Could not read file src: it ended before the end of the block.\n\n");
  EXPECT_TRUE(dir.read("dst") == original);
}


}  // namespace
}  // namespace kelvaro::testing
