// Each copy path forced in turn, within and between ext4 (the scratch
// directory) and tmpfs: the bytes that land, which paths ran, including
// every hand-over, and what a source that ends early leaves reported.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

#include "cpu_limit.h"
#include "engine_test_support.h"
#include "io/file_io.h"

namespace kelvaro {
namespace {

using namespace engine_testing;
using testing::Interface;

bool uses_kernel_copy(MethodSet paths) {
  return paths.contains(method_named("in_kernel")) || paths.contains(method_named("in_kernel_streamed"));
}

// Why a case that copies between two files whose ranges lie closer than
// the block is long, through the methods `paths`, cannot run with the tool's
// system layer; empty where it can. Beyond in-kernel copies, it must tell
// two files apart: where it cannot, the two ranges may be one file's and
// overlap, and only the buffered method copies them.
std::string why_two_files_cannot_take(MethodSet paths) {
  if (uses_kernel_copy(paths) && !testing::tool_has(Interface::in_kernel_copy)) {
    return testing::missing_interface(Interface::in_kernel_copy);
  }
  if (!(paths == MethodSet{method_named("buffered")}) &&
      !testing::tool_has(Interface::file_system_types)) {
    return testing::missing_interface(Interface::file_system_types) +
           ": these two files' ranges may overlap, and only the buffered method copies them";
  }
  return {};
}

#define SKIP_UNLESS_TWO_FILES_TAKE(paths)                                       \
  if (const std::string why = why_two_files_cannot_take(paths); !why.empty()) \
  GTEST_SKIP() << why

// ---------------------------------------------------------------------------
// Two files, every method of the registry and the engine's own choice, every
// pair of places. The block starts and lands at unaligned offsets, spans
// several pieces of every method and grows the destination.

// The methods a choice is known to run here. A method new to the registry
// has no row until one is written: its copies are checked for their bytes
// and for running nothing but itself and the last resort.
struct PathRow {
  Forced path;
  MethodSet within_one_file_system;  // the methods that ran
  MethodSet across_file_systems;     // where the in-kernel copy refuses (EXDEV)
};

const PathRow path_rows[] = {
    {method_named("buffered"), {method_named("buffered")}, {method_named("buffered")}},
    {method_named("in_kernel"),
     {method_named("in_kernel")},
     {method_named("in_kernel"), method_named("buffered")}},
    {method_named("in_kernel_streamed"),
     {method_named("in_kernel_streamed")},
     {method_named("in_kernel_streamed")}},
    {method_named("parallel"), {method_named("parallel")}, {method_named("parallel")}},
    // Neither ext4 nor tmpfs shares extents, and these offsets lie
    // differently in their blocks anyway.
    {method_named("clone"), {method_named("buffered")}, {method_named("buffered")}},
    // A block this small goes to the kernel; the streamed in-kernel copy
    // copies where the other will not.
    {std::nullopt,
     {method_named("in_kernel")},
     {method_named("in_kernel"), method_named("in_kernel_streamed")}},
};

const PathRow* row_of(const Forced& path) {
  for (const PathRow& row : path_rows) {
    if (row.path == path) return &row;
  }
  return nullptr;
}

constexpr PlacePair place_pairs[] = {
    {"ext4_to_ext4", Place::scratch, Place::scratch},
    {"ext4_to_tmpfs", Place::scratch, Place::shm},
    {"tmpfs_to_ext4", Place::shm, Place::scratch},
    {"tmpfs_to_tmpfs", Place::shm, Place::shm},
};

struct Direction {
  const char* name;
  std::uint64_t start;
  std::uint64_t to;
};

void PrintTo(const Direction& direction, std::ostream* os) { *os << direction.name; }

// The block is 5 MiB and a bit, in a 6 MiB source and a 4 MiB destination.
constexpr std::uint64_t block_length = 5 * MiB + 0x4321;
constexpr Direction directions[] = {
    {"landing_above_its_source", 0x1235, 0x3579},
    {"landing_below_its_source", 0x3579, 0x1235},
};

// Whether copy_file_range copies between files in these two places,
// found by copying one byte between two scratch files.
bool kernel_copies_between(const ScratchDir& from, const ScratchDir& to) {
  write_file(from.file("probe"), "x");
  write_file(to.file("probe-target"), "");
  const int in = ::open(from.file("probe").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.file("probe-target").c_str(), O_WRONLY | O_CLOEXEC);
  loff_t in_offset = 0;
  loff_t out_offset = 0;
  const bool copied = ::copy_file_range(in, &in_offset, out, &out_offset, 1, 0) == 1;
  ::close(in);
  ::close(out);
  return copied;
}

// The files these tests copy between: a 6 MiB source in `from` and a 4 MiB
// destination in `to`, of patterns that `seed` sets apart.
struct TwoFiles {
  std::string source;
  std::string original;
};

TwoFiles write_two_files(const ScratchDir& from, const ScratchDir& to, unsigned seed) {
  TwoFiles files{pattern_bytes(6 * MiB, seed), pattern_bytes(4 * MiB, seed + 1)};
  write_file(from.file("src"), files.source);
  write_file(to.file("dst"), files.original);
  return files;
}

class TwoFilesTest
    : public ::testing::TestWithParam<std::tuple<Forced, PlacePair, Direction>> {};

TEST_P(TwoFilesTest, CopiesExactlyThroughTheExpectedPaths) {
  const auto& [path, pair, direction] = GetParam();
  const PathRow* row = row_of(path);
  // Without a row, the forced method and the last resort may run.
  const MethodSet allowed =
      row == nullptr ? MethodSet{*path, method_named("buffered")}
      : pair.from == pair.to ? row->within_one_file_system
                             : row->across_file_systems;
  SKIP_UNLESS_TWO_FILES_TAKE(allowed);
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  const auto [source, original] = write_two_files(*from_dir, *to_dir, 1);
  if (pair.from != pair.to && kernel_copies_between(*from_dir, *to_dir)) {
    GTEST_SKIP() << "this kernel copies across file systems with copy_file_range";
  }
  if (row != nullptr) {
    expect_exact_forced_copy(from_dir->file("src"), to_dir->file("dst"), source, original,
                             direction.start, block_length, direction.to, path, allowed);
    return;
  }
  OpenFiles files(from_dir->file("src"), to_dir->file("dst"));
  const CopyOutcome outcome = files.copy(direction.start, block_length, direction.to, path);
  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  for (const copy::MethodEntry& entry : copy::copy_methods) {
    const CopyMethod method = copy::method_of(entry);
    EXPECT_FALSE(outcome.methods_used.contains(method) && !allowed.contains(method))
        << entry.name << " ran as well";
  }
  expect_file_holds(to_dir->file("dst"),
                    expected_copy(original, source, direction.start, block_length, direction.to));
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, TwoFilesTest,
    ::testing::Combine(::testing::ValuesIn(every_choice()), ::testing::ValuesIn(place_pairs),
                       ::testing::ValuesIn(directions)),
    [](const auto& param_info) {
      return forced_name(std::get<0>(param_info.param)) + "_" +
             std::get<1>(param_info.param).name + "_" + std::get<2>(param_info.param).name;
    });

// ---------------------------------------------------------------------------
// The parallel method's pieces, warm and cold. Where the destination's pages
// are in memory, whole 2 MiB pieces of it may go through the mapping, on the
// 2 MiB grid; where they are not (evicted from the page cache, on ext4),
// every piece is written, and the pieces start 64 KiB past each 2 MiB
// boundary. Landings on either side of both grids' bounds, and a block
// within the first piece (fewer pieces than workers), come out exact, on
// two CPUs.

struct Landing {
  const char* name;
  std::uint64_t start;
  std::uint64_t to;
  std::uint64_t length = block_length;
};

void PrintTo(const Landing& landing, std::ostream* os) { *os << landing.name; }

constexpr Landing piece_landings[] = {
    {"at_zero", 0x1235, 0},
    {"a_byte_before_a_written_piece", 0x1235, 0xffff},
    {"on_a_written_piece", 0x3579, 0x10000},
    {"on_a_2MiB_boundary", 0x1235, 2 * MiB},
    {"a_byte_before_a_2MiB_boundary", 0x3579, 2 * MiB - 1},
    {"a_byte_past_a_written_piece", 0x1235, 2 * MiB + 0x10001},
    {"within_the_first_piece", 0x1235, 0x100, 0x8000},
};

enum class Destination { warm, cold };

void PrintTo(Destination destination, std::ostream* os) {
  *os << (destination == Destination::warm ? "warm" : "cold");
}

// Writes the file at `path` out and drops its pages from the page cache.
void evict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fdatasync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

class ParallelPiecesTest
    : public ::testing::TestWithParam<std::tuple<Landing, PlacePair, Destination>> {};

TEST_P(ParallelPiecesTest, CopiesExactlyOnTwoCpus) {
  const auto& [landing, pair, temperature] = GetParam();
  // Two CPUs for the tool's workers, and two files whose close ranges it
  // copies in parallel.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::cpu_affinity);
  SKIP_UNLESS_TWO_FILES_TAKE(MethodSet{method_named("parallel")});
  if (temperature == Destination::cold) {
    KELVARO_REQUIRE_TOOL_INTERFACE(Interface::page_cache_statistics)
        << ": it cannot tell that the destination is not in memory";
  }
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  const auto [source, original] = write_two_files(*from_dir, *to_dir, 3);
  if (temperature == Destination::cold) evict(to_dir->file("dst"));
  OpenFiles files(from_dir->file("src"), to_dir->file("dst"));
  const CpuLimit limit(2);
  ASSERT_TRUE(limit.ok()) << "could not limit the CPUs: " << std::strerror(errno);

  const CopyOutcome outcome =
      files.copy(landing.start, landing.length, landing.to, method_named("parallel"));

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == MethodSet{method_named("parallel")});
  expect_file_holds(to_dir->file("dst"),
                    expected_copy(original, source, landing.start, landing.length, landing.to));
}

std::string piece_case_name(
    const ::testing::TestParamInfo<std::tuple<Landing, PlacePair, Destination>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
         (std::get<2>(info.param) == Destination::warm ? "_warm" : "_cold");
}

// A file on tmpfs is never out of memory: cold, the destination is on ext4.
constexpr PlacePair to_ext4_pairs[] = {
    {"ext4_to_ext4", Place::scratch, Place::scratch},
    {"tmpfs_to_ext4", Place::shm, Place::scratch},
};

INSTANTIATE_TEST_SUITE_P(
    Warm, ParallelPiecesTest,
    ::testing::Combine(::testing::ValuesIn(piece_landings), ::testing::ValuesIn(place_pairs),
                       ::testing::Values(Destination::warm)),
    piece_case_name);
INSTANTIATE_TEST_SUITE_P(
    Cold, ParallelPiecesTest,
    ::testing::Combine(::testing::ValuesIn(piece_landings), ::testing::ValuesIn(to_ext4_pairs),
                       ::testing::Values(Destination::cold)),
    piece_case_name);

// ---------------------------------------------------------------------------
// A source that ends inside the block, as one that shrank after it was
// measured. The report names what was written: the whole pieces before the
// end, or, where a method copies the block's data in one run, all of the data
// up to the end.

constexpr std::uint64_t short_source_size = 2 * MiB + 0x777;

struct ShortSourceRow {
  Forced path;
  MethodSet paths;
  std::uint64_t touched_end;
  // The workers copy their pieces in any order: a piece before the end may
  // or may not have been copied when the piece with the end fails.
  bool parts_in_any_order = false;
};

void PrintTo(const ShortSourceRow& row, std::ostream* os) { *os << forced_name(row.path); }

const ShortSourceRow short_source_rows[] = {
    {method_named("buffered"), {method_named("buffered")}, 2 * MiB},
    {method_named("in_kernel"), {method_named("in_kernel")}, short_source_size},
    {method_named("in_kernel_streamed"), {method_named("in_kernel_streamed")}, short_source_size},
    {method_named("parallel"), {method_named("parallel")}, short_source_size, true},
    {method_named("clone"), {method_named("buffered")}, 2 * MiB},
    {std::nullopt, {method_named("in_kernel")}, short_source_size},
};

class ShortSourceTest : public ::testing::TestWithParam<ShortSourceRow> {};

TEST_P(ShortSourceTest, ReportsTheEndAndWhatWasWritten) {
  const ShortSourceRow& row = GetParam();
  SKIP_UNLESS_TWO_FILES_TAKE(row.paths);
  ScratchDir dir;
  const std::string source = pattern_bytes(short_source_size, 4);
  const std::string original = pattern_bytes(4 * MiB, 5);
  dir.write("src", source);
  dir.write("dst", original);
  OpenFiles files(dir.file("src"), dir.file("dst"));

  const CopyOutcome outcome = files.copy(0, 3 * MiB, 0, row.path);

  EXPECT_EQ(outcome.failure, CopyFailure::source_ended);
  EXPECT_TRUE(outcome.methods_used == row.paths);
  EXPECT_EQ(outcome.touched.end, row.touched_end);
  const std::uint64_t begin = outcome.touched.begin;
  if (!row.parts_in_any_order) {
    EXPECT_EQ(begin, 0u);
  }
  // The reported part holds the source's bytes, all else the original's;
  // before it, in any order, a part not reported is untouched.
  std::string expected = original;
  expected.replace(to_size(begin), to_size(row.touched_end - begin), source, to_size(begin),
                   to_size(row.touched_end - begin));
  const std::string actual = dir.read("dst");
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "bytes outside the reported part changed";
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ShortSourceTest, ::testing::ValuesIn(short_source_rows),
                         [](const auto& param_info) {
                           return forced_name(param_info.param.path);
                         });

// ---------------------------------------------------------------------------
// A block large enough for the engine's own choice to copy it in parallel,
// on however many CPUs the process may run.

class LargeBlockTest : public ::testing::TestWithParam<PlacePair> {};

TEST_P(LargeBlockTest, AutomaticCopiesInParallelAndExactly) {
  const PlacePair& pair = GetParam();
  SKIP_UNLESS_TWO_FILES_TAKE(MethodSet{method_named("parallel")});
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  constexpr std::uint64_t length = 64 * MiB + 0x1001;
  const std::string source = pattern_bytes(length + 0x3000, 6);
  const std::string original = pattern_bytes(MiB, 7);
  write_file(from_dir->file("src"), source);
  write_file(to_dir->file("dst"), original);
  OpenFiles files(from_dir->file("src"), to_dir->file("dst"));

  const CopyOutcome outcome = files.copy(0x2fff, length, 0x801, std::nullopt);

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == MethodSet{method_named("parallel")});
  EXPECT_TRUE(read_file(to_dir->file("dst")) == expected_copy(original, source, 0x2fff, length, 0x801))
      << "contents differ";
}

constexpr PlacePair large_block_pairs[] = {
    {"ext4_to_ext4", Place::scratch, Place::scratch},
    {"ext4_to_tmpfs", Place::scratch, Place::shm},
    {"tmpfs_to_tmpfs", Place::shm, Place::shm},
};

INSTANTIATE_TEST_SUITE_P(Automatic, LargeBlockTest, ::testing::ValuesIn(large_block_pairs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The same, with the block's source range further from where it lands
// than the block is long: two files whose ranges cannot overlap even where
// they may be one file, which every system layer copies in parallel. The
// block holds a hole of the source's that lands on the destination's data,
// which the workers punch out or, where the layer cannot, write as zeros.

class FarLargeBlockTest : public ::testing::TestWithParam<PlacePair> {};

TEST_P(FarLargeBlockTest, AutomaticCopiesInParallelAndExactlyOnEveryLayer) {
  const PlacePair& pair = GetParam();
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  constexpr std::uint64_t length = 66 * MiB + 0x1001;
  constexpr std::uint64_t start = 72 * MiB + 0x2fff;
  constexpr std::uint64_t to = 0x801;
  // Data but for a hole of 2 MiB and a bit, 6 MiB into the block.
  constexpr std::uint64_t hole_begin = start + 6 * MiB + 0x123;
  constexpr std::uint64_t hole_end = hole_begin + 2 * MiB + 0x1000;
  std::string source = pattern_bytes(to_size(start + length + 0x3000), 8);
  std::fill(source.begin() + static_cast<std::ptrdiff_t>(hole_begin),
            source.begin() + static_cast<std::ptrdiff_t>(hole_end), '\0');
  {
    const int fd = ::open(from_dir->file("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(source.size())), 0);
    for (const ByteRange data : {ByteRange{0, hole_begin}, ByteRange{hole_end, source.size()}}) {
      std::size_t written = 0;
      ASSERT_FALSE(pwrite_full(fd, source.data() + data.begin, to_size(data.length()), data.begin,
                               written));
    }
    ::close(fd);
  }
  const std::string original = pattern_bytes(68 * MiB, 9);
  write_file(to_dir->file("dst"), original);
  OpenFiles files(from_dir->file("src"), to_dir->file("dst"));

  const CopyOutcome outcome = files.copy(start, length, to, std::nullopt);

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == MethodSet{method_named("parallel")});
  EXPECT_TRUE(read_file(to_dir->file("dst")) == expected_copy(original, source, start, length, to))
      << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(Automatic, FarLargeBlockTest, ::testing::ValuesIn(large_block_pairs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Worker processes are forked while the caller's thread beside the copy
// (the progress line's) is ended, so that the process has one thread at
// each fork, and that thread runs again once they are started.

// A thread beside the copy that does nothing but run.
class IdleThreadBeside final : public ThreadBeside {
 public:
  IdleThreadBeside() { start_thread(); }
  ~IdleThreadBeside() { end_thread(); }
  IdleThreadBeside(const IdleThreadBeside&) = delete;
  IdleThreadBeside& operator=(const IdleThreadBeside&) = delete;

  void end_thread() override {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    running_ = false;
  }
  void start_thread() override {
    stop_ = false;
    running_ = true;
    ++starts_;
    thread_ = std::thread([this] {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  bool running() const { return running_; }
  int starts() const { return starts_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  int starts_ = 0;
  std::thread thread_;
};

// Each fork of the process while a thread beside is watched, and those
// made while it ran (pthread_atfork's handler runs in the forking thread).
std::atomic<const IdleThreadBeside*> watched_thread{nullptr};
std::atomic<int> forks_watched{0};
std::atomic<int> forks_beside_a_thread{0};

void note_fork() {
  if (const IdleThreadBeside* thread = watched_thread.load()) {
    ++forks_watched;
    if (thread->running()) ++forks_beside_a_thread;
  }
}

TEST(WorkerProcesses, AreForkedWhileTheThreadBesideTheCopyIsEnded) {
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::worker_processes);
  if (usable_cpus() < 3) {
    GTEST_SKIP() << "needs three CPUs: with fewer, the parallel method's workers are threads, "
                    "and none is forked";
  }
  MAKE_DIR_OR_SKIP(dir, Place::shm);
  static const bool registered = ::pthread_atfork(note_fork, nullptr, nullptr) == 0;
  ASSERT_TRUE(registered);
  constexpr std::uint64_t length = 32 * MiB + 0x1001;
  const std::string source = pattern_bytes(length + 0x3000, 10);
  const std::string original = pattern_bytes(MiB, 11);
  write_file(dir->file("src"), source);
  write_file(dir->file("dst"), original);
  OpenFiles files(dir->file("src"), dir->file("dst"));
  CopyRequest request;
  request.source = &files.source;
  request.destination = &files.destination;
  request.source_offset = 0x2fff;
  request.length = length;
  request.destination_offset = 0x801;
  request.destination_length = files.destination.length;
  IdleThreadBeside beside;
  CopyControls controls;
  controls.forced_method = method_named("parallel");
  controls.thread_beside = &beside;
  forks_watched = 0;
  forks_beside_a_thread = 0;
  watched_thread = &beside;

  const CopyOutcome outcome = copy_block(request, controls);

  watched_thread = nullptr;
  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == MethodSet{method_named("parallel")});
  EXPECT_GT(forks_watched.load(), 0) << "no worker process was started";
  EXPECT_EQ(forks_beside_a_thread.load(), 0) << "forked while the thread beside ran";
  EXPECT_TRUE(beside.running()) << "the thread beside was not started again";
  EXPECT_EQ(beside.starts(), 2);
  expect_file_holds(dir->file("dst"), expected_copy(original, source, 0x2fff, length, 0x801));
}

}  // namespace
}  // namespace kelvaro
