#include "copy_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "tool_runner.h"
#include "unique_fd.h"

namespace kelvaro {
namespace {

using testing::expected_copy;
using testing::pattern_bytes;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

constexpr CopyMethod all_methods[] = {CopyMethod::automatic, CopyMethod::buffered,
                                      CopyMethod::copy_file_range, CopyMethod::sendfile,
                                      CopyMethod::mapped, CopyMethod::pipelined};

std::string method_name(CopyMethod method) {
  switch (method) {
    case CopyMethod::automatic: return "automatic";
    case CopyMethod::buffered: return "buffered";
    case CopyMethod::copy_file_range: return "copy_file_range";
    case CopyMethod::sendfile: return "sendfile";
    case CopyMethod::mapped: return "mapped";
    case CopyMethod::pipelined: return "pipelined";
  }
  return "?";
}

struct OverlapCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t length;
  std::uint64_t to;
};

// Sizes straddle the 1 MiB buffer and the 2 MiB mapping window so that
// several pieces move and the last one is short.
constexpr std::uint64_t MiB = 1 << 20;
constexpr OverlapCase overlap_cases[] = {
    {"forward_by_one_byte", 1, 5 * MiB + 3, 0},
    {"backward_by_one_byte", 0, 5 * MiB + 3, 1},
    {"forward_by_a_piece_and_a_half", 3 * MiB / 2 + 7, 6 * MiB, 5},
    {"backward_by_a_piece_and_a_half", 5, 6 * MiB, 3 * MiB / 2 + 7},
    {"backward_past_the_end", 4 * MiB, 3 * MiB + 11, 5 * MiB},
    {"onto_itself", 1000, 3 * MiB, 1000},
    {"far_apart", 0, 2 * MiB, 5 * MiB},
};

// The last parameter says whether the engine is told that the two
// descriptors are one file; it cannot always be (a second device node, the
// layers of an overlay), and the result must be right either way.
class SameFileOverlapTest
    : public ::testing::TestWithParam<std::tuple<CopyMethod, OverlapCase, bool>> {};

TEST_P(SameFileOverlapTest, MatchesCopyThroughSeparateBuffer) {
  const auto& [method, c, told_same_file] = GetParam();
  ScratchDir dir;
  const std::string original = pattern_bytes(8 * MiB);
  const std::string path = dir.file("image");
  write_file(path, original);

  // Two descriptors on one file, as the tool opens it under two names.
  UniqueFd source(::open(path.c_str(), O_RDONLY));
  UniqueFd destination(::open(path.c_str(), O_RDWR));
  ASSERT_TRUE(source.valid() && destination.valid());

  CopyRequest request;
  request.source_fd = source.get();
  request.destination_fd = destination.get();
  request.source_offset = c.start;
  request.length = c.length;
  request.destination_offset = c.to;
  request.same_file = told_same_file;
  const CopyOutcome outcome = copy_block(request, method);

  ASSERT_TRUE(outcome.ok()) << "error " << outcome.error;
  const std::string expected = expected_copy(original, original, c.start, c.length, c.to);
  const std::string actual = read_file(path);
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(
    AllPaths, SameFileOverlapTest,
    ::testing::Combine(::testing::ValuesIn(all_methods), ::testing::ValuesIn(overlap_cases),
                       ::testing::Bool()),
    [](const auto& param_info) {
      return method_name(std::get<0>(param_info.param)) + "_" +
             std::get<1>(param_info.param).name +
             (std::get<2>(param_info.param) ? "_known_same" : "_not_known_same");
    });

}  // namespace
}  // namespace kelvaro
