// The allocated ranges FSCTL_QUERY_ALLOCATED_RANGES lists, read as the
// next run of data: ranges that touch are one run, a gap ends it, and it
// is clipped to what was asked; no range is a hole only when the list is
// whole. And a Win32 error without an errno of its own keeps its words,
// and one of 0 is a failure still.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/windows/internal.h"

namespace kelvaro::windows {
namespace {

struct RunCase {
  const char* name;
  AllocatedRanges listed;
  std::uint64_t offset, end;
  DataSeek::Status status;
  ByteRange data;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class DataRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(DataRunTest, ReadsTheListAsTheNextRun) {
  const RunCase& c = GetParam();
  const DataSeek seek = data_in(c.listed, c.offset, c.end);
  EXPECT_EQ(seek.status, c.status);
  if (c.status == DataSeek::Status::found) {
    EXPECT_EQ(seek.data.begin, c.data.begin);
    EXPECT_EQ(seek.data.end, c.data.end);
  }
}

constexpr std::uint64_t K = 1024;

const RunCase run_cases[] = {
    {"nothing_listed_in_a_whole_list", {{}, true}, 0, 100 * K, DataSeek::Status::only_holes, {}},
    {"nothing_listed_in_a_list_cut_short", {{}, false}, 0, 100 * K, DataSeek::Status::unknown, {}},
    {"one_range", {{{64 * K, 128 * K}}, true}, 0, 1024 * K, DataSeek::Status::found,
     {64 * K, 128 * K}},
    {"touching_ranges_are_one_run", {{{0, 64 * K}, {64 * K, 192 * K}, {256 * K, 320 * K}}, true},
     0, 1024 * K, DataSeek::Status::found, {0, 192 * K}},
    {"overlapping_ranges_are_one_run", {{{0, 100 * K}, {64 * K, 128 * K}}, true}, 0, 1024 * K,
     DataSeek::Status::found, {0, 128 * K}},
    {"clipped_to_the_offset_and_the_end", {{{0, 512 * K}}, true}, 3, 100 * K,
     DataSeek::Status::found, {3, 100 * K}},
    {"a_run_in_a_list_cut_short_ends_where_the_list_does", {{{0, 64 * K}, {64 * K, 128 * K}}, false},
     0, 1024 * K, DataSeek::Status::found, {0, 128 * K}},
    {"range_past_what_was_asked", {{{200 * K, 264 * K}}, true}, 0, 100 * K,
     DataSeek::Status::only_holes, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, DataRunTest, ::testing::ValuesIn(run_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Errors, AWin32ErrorWithoutAnErrnoKeepsItsWordsAndNumber) {
  const std::string words = error_of(ERROR_NETNAME_DELETED).describe();
  EXPECT_NE(words.find("(Windows error 64)"), std::string::npos) << words;
  EXPECT_EQ(words.find("Unknown error"), std::string::npos) << words;
  // The sentence goes on in the tool's message: no full stop or line end.
  EXPECT_EQ(words.find('\n'), std::string::npos) << words;
  EXPECT_NE(words.substr(0, words.find(" (Windows")).back(), '.') << words;
}

// A call that failed with its last error still 0 (as _close may leave
// _doserrno) is a failure all the same.
TEST(Errors, AFailureWhoseLastErrorIsNoughtIsStillOne) {
  const IoError error = error_of(ERROR_SUCCESS);
  EXPECT_TRUE(error);
  EXPECT_STREQ(error.describe(), "the system gave no reason");
}

}  // namespace
}  // namespace kelvaro::windows
