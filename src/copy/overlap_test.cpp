// One file, the ranges overlapping either way, every method: the result is as
// if the whole block had been read before any of it was written, and the
// paths that cannot keep to that order hand over to one that can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "engine_test_support.h"

namespace kelvaro {
namespace {

using namespace engine_testing;

// ---------------------------------------------------------------------------
// One file, the ranges overlapping either way: whatever the method, the result
// is as if the whole block had been read before any of it was written. The
// engine may be unable to tell that the two descriptors are one file (a
// FUSE or network file system showing one file under two identities); the
// result must be right either way.

struct OverlapCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t length;
  std::uint64_t to;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

// Sizes straddle the buffered method's 2 MiB buffer and the parallel method's
// 2 MiB pieces, so that several pieces move and the last one is short.
constexpr OverlapCase overlap_cases[] = {
    {"forward_by_one_byte", 1, 5 * MiB + 3, 0},
    {"backward_by_one_byte", 0, 5 * MiB + 3, 1},
    {"forward_by_a_piece_and_a_half", 3 * MiB / 2 + 7, 6 * MiB, 5},
    {"backward_by_a_piece_and_a_half", 5, 6 * MiB, 3 * MiB / 2 + 7},
    {"backward_past_the_end", 4 * MiB, 3 * MiB + 11, 5 * MiB},
    {"onto_itself", 1000, 3 * MiB, 1000},
    {"far_apart", 0, 2 * MiB, 5 * MiB},
};

enum class Identity { recognised, hidden };

void PrintTo(Identity identity, std::ostream* os) {
  *os << (identity == Identity::recognised ? "recognised" : "hidden");
}

class OverlapTest : public ::testing::TestWithParam<std::tuple<Forced, OverlapCase, Identity>> {};

TEST_P(OverlapTest, MatchesCopyThroughSeparateBuffer) {
  const auto& [path, c, identity] = GetParam();
  ScratchDir dir;
  const std::string original = pattern_bytes(8 * MiB);
  const std::string image = dir.file("image");
  write_file(image, original);
  OpenFiles files(image, image);
  if (identity == Identity::hidden) {
    // One file under two identities, as FUSE can show it.
    files.destination.identity.file += 1;
    files.source.file_system.unique_identities = false;
    files.destination.file_system.unique_identities = false;
  }

  const CopyOutcome outcome = files.copy(c.start, c.length, c.to, path);

  ASSERT_TRUE(outcome.ok()) << outcome.error.describe();
  const std::string expected = expected_copy(original, original, c.start, c.length, c.to);
  expect_file_holds(image, expected);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, OverlapTest,
    ::testing::Combine(::testing::ValuesIn(every_choice()), ::testing::ValuesIn(overlap_cases),
                       ::testing::Values(Identity::recognised, Identity::hidden)),
    [](const auto& param_info) {
      return forced_name(std::get<0>(param_info.param)) + "_" +
             std::get<1>(param_info.param).name + "_" +
             (std::get<2>(param_info.param) == Identity::recognised ? "recognised" : "hidden");
    });

// ---------------------------------------------------------------------------
// One file on tmpfs, the ranges overlapping either way. Kernel pieces may
// not overlap, so they are as long as the distance between the ranges;
// closer than 1 MiB, the buffered method copies the block. The parallel method
// and sharing never take overlapping ranges.

constexpr std::uint64_t block_length = 5 * MiB + 0x4321;

struct OverlapRow {
  Forced path;
  MethodSet far_apart;  // the methods that ran with the ranges 1.5 MiB apart
  MethodSet close;      // and 4 KiB and a byte apart
};

void PrintTo(const OverlapRow& row, std::ostream* os) { *os << forced_name(row.path); }

const OverlapRow overlap_rows[] = {
    {method_named("buffered"), {method_named("buffered")}, {method_named("buffered")}},
    {method_named("in_kernel"), {method_named("in_kernel")}, {method_named("buffered")}},
    {method_named("in_kernel_streamed"), {method_named("in_kernel_streamed")}, {method_named("buffered")}},
    {method_named("parallel"), {method_named("buffered")}, {method_named("buffered")}},
    {method_named("clone"), {method_named("buffered")}, {method_named("buffered")}},
    {std::nullopt, {method_named("in_kernel")}, {method_named("buffered")}},
};

struct Overlap {
  const char* name;
  std::uint64_t start;
  std::uint64_t to;
  bool far_apart;
};

void PrintTo(const Overlap& overlap, std::ostream* os) { *os << overlap.name; }

constexpr Overlap overlaps[] = {
    {"forward_far", 3 * MiB / 2 + 7, 0, true},
    {"backward_far", 0x10, 3 * MiB / 2 + 0x17, true},
    {"forward_close", 0x2001, 0x1000, false},
    {"backward_close", 0x1000, 0x2001, false},
};

class SameFileTest : public ::testing::TestWithParam<std::tuple<OverlapRow, Overlap>> {};

TEST_P(SameFileTest, CopiesAsIfReadFirstThroughTheExpectedPaths) {
  const auto& [row, overlap] = GetParam();
  const MethodSet expected_paths = overlap.far_apart ? row.far_apart : row.close;
  if (expected_paths.contains(method_named("in_kernel")) ||
      expected_paths.contains(method_named("in_kernel_streamed"))) {
    KELVARO_REQUIRE_TOOL_INTERFACE(testing::Interface::in_kernel_copy);
  }
  MAKE_DIR_OR_SKIP(dir, Place::shm);
  const std::string original = pattern_bytes(7 * MiB + 0x99, 3);
  write_file(dir->file("image"), original);
  expect_exact_forced_copy(dir->file("image"), dir->file("image"), original, original,
                           overlap.start, block_length, overlap.to, row.path, expected_paths);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, SameFileTest,
    ::testing::Combine(::testing::ValuesIn(overlap_rows), ::testing::ValuesIn(overlaps)),
    [](const auto& param_info) {
      return forced_name(std::get<0>(param_info.param).path) + "_" +
             std::get<1>(param_info.param).name;
    });

}  // namespace
}  // namespace kelvaro
