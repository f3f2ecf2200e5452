// Each copy path forced in turn, within and between ext4 (the scratch
// directory) and tmpfs: the bytes that land, which paths ran, including
// every hand-over, and what a source that ends early leaves reported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "cpu_limit.h"
#include "engine_test_support.h"
#include "file_io.h"

namespace kelvaro {
namespace {

using namespace engine_testing;
using testing::Interface;

bool uses_kernel_copy(MethodSet paths) {
  return paths.contains(CopyMethod::copy_file_range) || paths.contains(CopyMethod::sendfile);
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
  if (!(paths == MethodSet{CopyMethod::buffered}) &&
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
// Two files, every method, every pair of places. The block starts and lands
// at unaligned offsets, spans several pieces of every method and grows the
// destination.

struct PathRow {
  Forced path;
  MethodSet within_one_file_system;  // the methods that ran
  MethodSet across_file_systems;     // where copy_file_range refuses (EXDEV)
};

void PrintTo(const PathRow& row, std::ostream* os) { *os << forced_name(row.path); }

const PathRow path_rows[] = {
    {CopyMethod::buffered, {CopyMethod::buffered}, {CopyMethod::buffered}},
    {CopyMethod::copy_file_range,
     {CopyMethod::copy_file_range},
     {CopyMethod::copy_file_range, CopyMethod::buffered}},
    {CopyMethod::sendfile, {CopyMethod::sendfile}, {CopyMethod::sendfile}},
    {CopyMethod::parallel, {CopyMethod::parallel}, {CopyMethod::parallel}},
    // Neither ext4 nor tmpfs shares extents, and these offsets lie
    // differently in their blocks anyway.
    {CopyMethod::clone, {CopyMethod::buffered}, {CopyMethod::buffered}},
    // A block this small goes to the kernel; sendfile copies where
    // copy_file_range will not.
    {std::nullopt,
     {CopyMethod::copy_file_range},
     {CopyMethod::copy_file_range, CopyMethod::sendfile}},
};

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
    : public ::testing::TestWithParam<std::tuple<PathRow, PlacePair, Direction>> {};

TEST_P(TwoFilesTest, CopiesExactlyThroughTheExpectedPaths) {
  const auto& [row, pair, direction] = GetParam();
  const MethodSet expected_paths =
      pair.from == pair.to ? row.within_one_file_system : row.across_file_systems;
  SKIP_UNLESS_TWO_FILES_TAKE(expected_paths);
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  const auto [source, original] = write_two_files(*from_dir, *to_dir, 1);
  if (pair.from != pair.to && kernel_copies_between(*from_dir, *to_dir)) {
    GTEST_SKIP() << "this kernel copies across file systems with copy_file_range";
  }
  expect_exact_forced_copy(from_dir->file("src"), to_dir->file("dst"), source, original,
                           direction.start, block_length, direction.to, row.path, expected_paths);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, TwoFilesTest,
    ::testing::Combine(::testing::ValuesIn(path_rows), ::testing::ValuesIn(place_pairs),
                       ::testing::ValuesIn(directions)),
    [](const auto& param_info) {
      return forced_name(std::get<0>(param_info.param).path) + "_" +
             std::get<1>(param_info.param).name + "_" + std::get<2>(param_info.param).name;
    });

// ---------------------------------------------------------------------------
// The parallel method on two CPUs (or one), where its threads write with
// pwrite, in pieces that start past each 2 MiB boundary: landings on either
// side of those starts and of the boundaries, and a block within the first
// piece (fewer pieces than threads), come out exact.

struct Landing {
  const char* name;
  std::uint64_t start;
  std::uint64_t to;
  std::uint64_t length = block_length;
};

void PrintTo(const Landing& landing, std::ostream* os) { *os << landing.name; }

constexpr Landing written_landings[] = {
    {"at_zero", 0x1235, 0},
    {"a_byte_before_a_piece", 0x1235, 0xffff},
    {"on_a_piece", 0x3579, 0x10000},
    {"on_a_2MiB_boundary", 0x1235, 2 * MiB},
    {"a_byte_past_a_piece", 0x1235, 2 * MiB + 0x10001},
    {"within_the_first_piece", 0x1235, 0x100, 0x8000},
};

class WrittenPiecesTest : public ::testing::TestWithParam<std::tuple<Landing, PlacePair>> {};

TEST_P(WrittenPiecesTest, CopiesExactlyOnAtMostTwoCpus) {
  const auto& [landing, pair] = GetParam();
  // Two CPUs for the tool's threads, and two files whose close ranges it
  // copies in parallel.
  KELVARO_REQUIRE_TOOL_INTERFACE(Interface::cpu_affinity);
  SKIP_UNLESS_TWO_FILES_TAKE(MethodSet{CopyMethod::parallel});
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  const auto [source, original] = write_two_files(*from_dir, *to_dir, 3);
  OpenFiles files(from_dir->file("src"), to_dir->file("dst"));
  const CpuLimit limit(2);
  ASSERT_TRUE(limit.ok()) << "could not limit the CPUs: " << std::strerror(errno);

  const CopyOutcome outcome =
      files.copy(landing.start, landing.length, landing.to, CopyMethod::parallel);

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == MethodSet{CopyMethod::parallel});
  expect_file_holds(to_dir->file("dst"),
                    expected_copy(original, source, landing.start, landing.length, landing.to));
}

INSTANTIATE_TEST_SUITE_P(
    Parallel, WrittenPiecesTest,
    ::testing::Combine(::testing::ValuesIn(written_landings), ::testing::ValuesIn(place_pairs)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) + "_" +
             std::get<1>(param_info.param).name;
    });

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
  // The threads copy their parts in any order: the part before the end may
  // or may not have been copied when the part with the end fails.
  bool parts_in_any_order = false;
};

void PrintTo(const ShortSourceRow& row, std::ostream* os) { *os << forced_name(row.path); }

const ShortSourceRow short_source_rows[] = {
    {CopyMethod::buffered, {CopyMethod::buffered}, 2 * MiB},
    {CopyMethod::copy_file_range, {CopyMethod::copy_file_range}, short_source_size},
    {CopyMethod::sendfile, {CopyMethod::sendfile}, short_source_size},
    {CopyMethod::parallel, {CopyMethod::parallel}, short_source_size, true},
    {CopyMethod::clone, {CopyMethod::buffered}, 2 * MiB},
    {std::nullopt, {CopyMethod::copy_file_range}, short_source_size},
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
// where the process may run on more than one CPU.

class LargeBlockTest : public ::testing::TestWithParam<PlacePair> {};

TEST_P(LargeBlockTest, AutomaticCopiesInParallelAndExactly) {
  const PlacePair& pair = GetParam();
  if (usable_cpus() < 2) GTEST_SKIP() << "this process may run on one CPU only";
  SKIP_UNLESS_TWO_FILES_TAKE(MethodSet{CopyMethod::parallel});
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  constexpr std::uint64_t length = 16 * MiB + 0x1001;
  const std::string source = pattern_bytes(length + 0x3000, 6);
  const std::string original = pattern_bytes(MiB, 7);
  write_file(from_dir->file("src"), source);
  write_file(to_dir->file("dst"), original);
  OpenFiles files(from_dir->file("src"), to_dir->file("dst"));

  const CopyOutcome outcome = files.copy(0x2fff, length, 0x801, std::nullopt);

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == MethodSet{CopyMethod::parallel});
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
// which the threads punch out or, where the layer cannot, write as zeros.

class FarLargeBlockTest : public ::testing::TestWithParam<PlacePair> {};

TEST_P(FarLargeBlockTest, AutomaticCopiesInParallelAndExactlyOnEveryLayer) {
  const PlacePair& pair = GetParam();
  if (usable_cpus() < 2) GTEST_SKIP() << "this process may run on one CPU only";
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  constexpr std::uint64_t length = 16 * MiB + 0x1001;
  constexpr std::uint64_t start = 24 * MiB + 0x2fff;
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
  const std::string original = pattern_bytes(20 * MiB, 9);
  write_file(to_dir->file("dst"), original);
  OpenFiles files(from_dir->file("src"), to_dir->file("dst"));

  const CopyOutcome outcome = files.copy(start, length, to, std::nullopt);

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  EXPECT_TRUE(outcome.methods_used == MethodSet{CopyMethod::parallel});
  EXPECT_TRUE(read_file(to_dir->file("dst")) == expected_copy(original, source, start, length, to))
      << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(Automatic, FarLargeBlockTest, ::testing::ValuesIn(large_block_pairs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro
