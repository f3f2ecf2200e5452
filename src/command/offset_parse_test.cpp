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

}  // namespace
}  // namespace kelvaro
