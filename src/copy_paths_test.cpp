// Each copy path forced in turn, between and within ext4 and tmpfs: the
// bytes that land, and which paths ran, including every fallback.
#include <fcntl.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/magic.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "copy_engine.h"
#include "tool_runner.h"
#include "unique_fd.h"

namespace kelvaro {
namespace {

using testing::expected_copy;
using testing::pattern_bytes;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

constexpr std::uint64_t MiB = 1 << 20;

constexpr unsigned bits(CopyMethod method) { return static_cast<unsigned>(method); }
constexpr unsigned buffered = bits(CopyMethod::buffered);
constexpr unsigned copy_file_range = bits(CopyMethod::copy_file_range);
constexpr unsigned sendfile = bits(CopyMethod::sendfile);
constexpr unsigned mapped = bits(CopyMethod::mapped);
constexpr unsigned pipelined = bits(CopyMethod::pipelined);

std::string method_name(CopyMethod method) {
  switch (method) {
    case CopyMethod::automatic: return "automatic";
    case CopyMethod::buffered: return "buffered";
    case CopyMethod::copy_file_range: return "copy_file_range";
    case CopyMethod::sendfile: return "sendfile";
    case CopyMethod::mapped: return "mapped";
    case CopyMethod::pipelined: return "pipelined";
  }
  return "unknown";
}

// The scratch directory's file system, or tmpfs at /dev/shm.
enum class Place { scratch, shm };

// A scratch directory in `place`; the test is skipped when /dev/shm is
// missing or is not tmpfs, since the case would not test what it says.
std::unique_ptr<ScratchDir> make_dir(Place place) {
  if (place == Place::scratch) return std::make_unique<ScratchDir>();
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) return nullptr;
  return std::make_unique<ScratchDir>("/dev/shm");
}

#define MAKE_DIR_OR_SKIP(var, place)                                  \
  const auto var = make_dir(place);                                   \
  if (!var) GTEST_SKIP() << "/dev/shm is not a tmpfs on this machine"

// Whether the kernel's copy_file_range copies between files in these two
// places, found by copying one byte between two scratch files.
bool kernel_copies_between(const ScratchDir& from, const ScratchDir& to) {
  write_file(from.file("probe"), "x");
  write_file(to.file("probe-target"), "");
  UniqueFd in(::open(from.file("probe").c_str(), O_RDONLY));
  UniqueFd out(::open(to.file("probe-target").c_str(), O_WRONLY));
  loff_t in_offset = 0;
  loff_t out_offset = 0;
  return ::copy_file_range(in.get(), &in_offset, out.get(), &out_offset, 1, 0) == 1;
}

CopyOutcome copy_between(const std::string& from, const std::string& to,
                         std::uint64_t start, std::uint64_t length, std::uint64_t at,
                         CopyMethod method, bool same_file = false) {
  UniqueFd source(::open(from.c_str(), O_RDONLY));
  UniqueFd destination(::open(to.c_str(), O_RDWR));
  EXPECT_TRUE(source.valid() && destination.valid());
  CopyRequest request;
  request.source_fd = source.get();
  request.destination_fd = destination.get();
  request.source_offset = start;
  request.length = length;
  request.destination_offset = at;
  request.same_file = same_file;
  return copy_block(request, method);
}

// ---------------------------------------------------------------------------
// Two files, every path, every pair of places. The block starts and lands
// at unaligned offsets, spans several pieces of every path and grows the
// destination.

struct MethodRow {
  CopyMethod method;
  unsigned within_one_file_system;  // the paths that ran
  unsigned across_file_systems;     // when copy_file_range refuses (EXDEV)
};

constexpr MethodRow method_rows[] = {
    {CopyMethod::buffered, buffered, buffered},
    {CopyMethod::copy_file_range, copy_file_range, copy_file_range | buffered},
    {CopyMethod::sendfile, sendfile, sendfile},
    {CopyMethod::mapped, mapped, mapped},
    {CopyMethod::pipelined, pipelined, pipelined},
    // A block this small goes to the kernel; sendfile copies where
    // copy_file_range will not.
    {CopyMethod::automatic, copy_file_range, copy_file_range | sendfile},
};

struct PlacePair {
  const char* name;
  Place from;
  Place to;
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

// The block is 5 MiB and a bit, in a 6 MiB source and a 4 MiB destination.
constexpr std::uint64_t block_length = 5 * MiB + 0x4321;
constexpr Direction directions[] = {
    {"landing_above_its_source", 0x1235, 0x3579},
    {"landing_below_its_source", 0x3579, 0x1235},
};

class TwoFilesTest
    : public ::testing::TestWithParam<std::tuple<MethodRow, PlacePair, Direction>> {};

TEST_P(TwoFilesTest, CopiesExactlyThroughTheExpectedPaths) {
  const auto& [row, pair, direction] = GetParam();
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  const std::string source = pattern_bytes(6 * MiB, 1);
  const std::string original = pattern_bytes(4 * MiB, 2);
  write_file(from_dir->file("src"), source);
  write_file(to_dir->file("dst"), original);
  const bool kernel_copies = kernel_copies_between(*from_dir, *to_dir);
  if (pair.from != pair.to && kernel_copies) {
    GTEST_SKIP() << "this kernel copies across file systems with copy_file_range";
  }

  const CopyOutcome outcome = copy_between(from_dir->file("src"), to_dir->file("dst"),
                                           direction.start, block_length, direction.to,
                                           row.method);

  ASSERT_TRUE(outcome.ok()) << "error " << outcome.error;
  EXPECT_EQ(outcome.methods_used,
            pair.from == pair.to ? row.within_one_file_system : row.across_file_systems);
  const std::string expected =
      expected_copy(original, source, direction.start, block_length, direction.to);
  const std::string actual = read_file(to_dir->file("dst"));
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(
    AllPaths, TwoFilesTest,
    ::testing::Combine(::testing::ValuesIn(method_rows), ::testing::ValuesIn(place_pairs),
                       ::testing::ValuesIn(directions)),
    [](const auto& param_info) {
      return method_name(std::get<0>(param_info.param).method) + "_" +
             std::get<1>(param_info.param).name + "_" + std::get<2>(param_info.param).name;
    });

// ---------------------------------------------------------------------------
// One file on tmpfs, the ranges overlapping either way. Kernel and mapped
// pieces may not overlap, so they are as long as the distance between the
// ranges; below 1 MiB those paths hand the block to the buffered path.

struct OverlapRow {
  CopyMethod method;
  unsigned far_apart;  // the paths that ran with the ranges 1.5 MiB apart
  unsigned close;      // and 4 KiB and a byte apart
};

constexpr OverlapRow overlap_rows[] = {
    {CopyMethod::buffered, buffered, buffered},
    {CopyMethod::copy_file_range, copy_file_range, copy_file_range | buffered},
    {CopyMethod::sendfile, sendfile, sendfile | buffered},
    {CopyMethod::mapped, mapped, mapped | buffered},
    {CopyMethod::pipelined, pipelined, pipelined},
    {CopyMethod::automatic, copy_file_range, copy_file_range | sendfile | buffered},
};

struct Overlap {
  const char* name;
  std::uint64_t start;
  std::uint64_t to;
  bool far_apart;
};

constexpr Overlap overlaps[] = {
    {"forward_far", 3 * MiB / 2 + 7, 0, true},
    {"backward_far", 0x10, 3 * MiB / 2 + 0x17, true},
    {"forward_close", 0x2001, 0x1000, false},
    {"backward_close", 0x1000, 0x2001, false},
};

class SameFileTest : public ::testing::TestWithParam<std::tuple<OverlapRow, Overlap>> {};

TEST_P(SameFileTest, CopiesAsIfReadFirstThroughTheExpectedPaths) {
  const auto& [row, overlap] = GetParam();
  MAKE_DIR_OR_SKIP(dir, Place::shm);
  const std::string original = pattern_bytes(7 * MiB + 0x99, 3);
  write_file(dir->file("image"), original);

  const CopyOutcome outcome = copy_between(dir->file("image"), dir->file("image"),
                                           overlap.start, block_length, overlap.to,
                                           row.method, true);

  ASSERT_TRUE(outcome.ok()) << "error " << outcome.error;
  EXPECT_EQ(outcome.methods_used, overlap.far_apart ? row.far_apart : row.close);
  const std::string expected =
      expected_copy(original, original, overlap.start, block_length, overlap.to);
  const std::string actual = read_file(dir->file("image"));
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(
    AllPaths, SameFileTest,
    ::testing::Combine(::testing::ValuesIn(overlap_rows), ::testing::ValuesIn(overlaps)),
    [](const auto& param_info) {
      return method_name(std::get<0>(param_info.param).method) + "_" +
             std::get<1>(param_info.param).name;
    });

// ---------------------------------------------------------------------------
// A source that ends inside the block, as one that shrank after it was
// measured: the kernel calls copy nothing at its end and the mapping
// faults there, so those paths hand over to the buffered path, which
// reports where the source ended. The report names what was written: the
// whole pieces before the end, and what a kernel copy or a mapping wrote
// of the piece the end lies in.

constexpr std::uint64_t short_source_size = 2 * MiB + 0x777;

struct ShortSourceRow {
  CopyMethod method;
  unsigned paths;
  std::uint64_t touched_end;
};

constexpr ShortSourceRow short_source_rows[] = {
    {CopyMethod::buffered, buffered, 2 * MiB},
    {CopyMethod::copy_file_range, copy_file_range | buffered, short_source_size},
    {CopyMethod::sendfile, sendfile | buffered, short_source_size},
    {CopyMethod::mapped, mapped | buffered, short_source_size},
    {CopyMethod::pipelined, pipelined, 2 * MiB},
    {CopyMethod::automatic, copy_file_range | sendfile | buffered, short_source_size},
};

class ShortSourceTest : public ::testing::TestWithParam<ShortSourceRow> {};

TEST_P(ShortSourceTest, ReportsTheEndAndWhatWasWritten) {
  const ShortSourceRow& row = GetParam();
  ScratchDir dir;
  const std::string source = pattern_bytes(short_source_size, 4);
  const std::string original = pattern_bytes(4 * MiB, 5);
  dir.write("src", source);
  dir.write("dst", original);

  // Front to back from offset 0, so everything before the source's end
  // comes before the end is found.
  const CopyOutcome outcome =
      copy_between(dir.file("src"), dir.file("dst"), 0, 3 * MiB, 0, row.method);

  EXPECT_EQ(outcome.failure, CopyFailure::source_ended);
  EXPECT_EQ(outcome.methods_used, row.paths);
  EXPECT_EQ(outcome.touched_begin, 0u);
  EXPECT_EQ(outcome.touched_end, row.touched_end);
  std::string expected = original;
  expected.replace(0, row.touched_end, source, 0, row.touched_end);
  const std::string actual = dir.read("dst");
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "bytes outside the reported part changed";
}

INSTANTIATE_TEST_SUITE_P(AllPaths, ShortSourceTest, ::testing::ValuesIn(short_source_rows),
                         [](const auto& param_info) { return method_name(param_info.param.method); });

// ---------------------------------------------------------------------------
// A block large enough that the automatic choice reads ahead on a second
// thread, within tmpfs and from ext4 to tmpfs.

class LargeBlockTest : public ::testing::TestWithParam<PlacePair> {};

TEST_P(LargeBlockTest, AutomaticReadsAheadAndCopiesExactly) {
  const PlacePair& pair = GetParam();
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "this process may run on one CPU only, where nothing is read ahead";
  }
  MAKE_DIR_OR_SKIP(from_dir, pair.from);
  MAKE_DIR_OR_SKIP(to_dir, pair.to);
  constexpr std::uint64_t length = 16 * MiB + 0x1001;
  const std::string source = pattern_bytes(length + 0x3000, 6);
  const std::string original = pattern_bytes(MiB, 7);
  write_file(from_dir->file("src"), source);
  write_file(to_dir->file("dst"), original);

  const CopyOutcome outcome = copy_between(from_dir->file("src"), to_dir->file("dst"), 0x2fff,
                                           length, 0x801, CopyMethod::automatic);

  ASSERT_TRUE(outcome.ok()) << "error " << outcome.error;
  EXPECT_EQ(outcome.methods_used, pipelined);
  const std::string actual = read_file(to_dir->file("dst"));
  EXPECT_TRUE(actual == expected_copy(original, source, 0x2fff, length, 0x801))
      << "contents differ";
}

constexpr PlacePair large_block_pairs[] = {
    {"ext4_to_tmpfs", Place::scratch, Place::shm},
    {"tmpfs_to_tmpfs", Place::shm, Place::shm},
};

INSTANTIATE_TEST_SUITE_P(Automatic, LargeBlockTest, ::testing::ValuesIn(large_block_pairs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvaro
