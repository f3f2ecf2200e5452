#include "offset_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace kelvaro {
namespace {

struct OffsetCase {
  std::string text;
  std::uint64_t value;
  OffsetParseError error;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class OffsetParseTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetParseTest, ParsesLikeHexScanWithRefusals) {
  const OffsetCase& c = GetParam();
  const ParsedOffset parsed = parse_hex_offset(c.text);
  EXPECT_EQ(parsed.error, c.error) << "text: \"" << c.text << "\"";
  if (c.error == OffsetParseError::none) {
    EXPECT_EQ(parsed.value, c.value) << "text: \"" << c.text << "\"";
  }
}

using E = OffsetParseError;
INSTANTIATE_TEST_SUITE_P(
    Table, OffsetParseTest,
    ::testing::Values(
        OffsetCase{"1F", 31, E::none}, OffsetCase{"1f", 31, E::none},
        OffsetCase{"1Fgh", 31, E::none}, OffsetCase{" 0x1f", 31, E::none},
        OffsetCase{"0X1F", 31, E::none}, OffsetCase{"+1f", 31, E::none},
        OffsetCase{"+0x1f", 31, E::none}, OffsetCase{"\t\n 10", 16, E::none},
        OffsetCase{"0", 0, E::none}, OffsetCase{"00000", 0, E::none},
        // "0x" not followed by a digit is the number 0 and ignored text.
        OffsetCase{"0x", 0, E::none}, OffsetCase{"0xg", 0, E::none},
        OffsetCase{"0x0x5", 0, E::none},
        OffsetCase{"deadBEEF", 0xdeadbeef, E::none},
        OffsetCase{"100000000", 0x100000000, E::none},
        OffsetCase{"ffffffffffffffff", UINT64_MAX, E::none},
        OffsetCase{"0000ffffffffffffffff", UINT64_MAX, E::none},
        OffsetCase{"0x000000000000000000001", 1, E::none},
        OffsetCase{"10000000000000000", 0, E::out_of_range},
        OffsetCase{"fffffffffffffffff", 0, E::out_of_range},
        OffsetCase{"", 0, E::no_digits}, OffsetCase{"   ", 0, E::no_digits},
        OffsetCase{"g", 0, E::no_digits}, OffsetCase{"x10", 0, E::no_digits},
        OffsetCase{"+", 0, E::no_digits}, OffsetCase{"++1", 0, E::no_digits},
        OffsetCase{"+-1", 0, E::no_digits}, OffsetCase{"-1", 0, E::negative},
        OffsetCase{" -0", 0, E::negative}, OffsetCase{"-0x10", 0, E::negative}));

// What follows the digits, and whether it holds text a user may have meant
// as part of the number; the value is the table's above.
struct IgnoredCase {
  std::string text;
  std::string ignored;
  bool ignores_text;
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IgnoredTextTest : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredTextTest, IsWhatFollowsTheDigits) {
  const IgnoredCase& c = GetParam();
  const ParsedOffset parsed = parse_hex_offset(c.text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.ignored, c.ignored);
  EXPECT_EQ(parsed.ignores_text(), c.ignores_text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IgnoredTextTest,
    ::testing::Values(IgnoredCase{"1M", "M", true}, IgnoredCase{"10k", "k", true},
                      IgnoredCase{"1,000", ",000", true}, IgnoredCase{"0x 10", "x 10", true},
                      IgnoredCase{"0xg", "xg", true}, IgnoredCase{"1F gh", " gh", true},
                      IgnoredCase{"0x-1", "x-1", true},
                      // B is a digit: nothing follows the number.
                      IgnoredCase{"4096B", "", false}, IgnoredCase{"+0x1f", "", false},
                      // White space alone changes nothing a user meant.
                      IgnoredCase{"10 ", " ", false}, IgnoredCase{"\t1f\n", "\n", false}));

}  // namespace
}  // namespace kelvaro
