// Names between UTF-16 and UTF-8: every name Windows can hold, a lone
// surrogate too, comes back as it was; bytes that are no UTF-8 name
// nothing; a character cut off at the end of a piece waits for the next;
// and the command line gives the arguments as the user typed them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/windows/internal.h"

namespace kelvaro::windows {
namespace {

// One name in both encodings, each of which must convert to the other. `wide` is a string rather
// than a pointer, so that a case can be put together from single units, as the lone surrogates
// are.
struct NameCase {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

// GoogleTest finds this through the argument's type and prints the case's name, in place of a dump
// of the object's bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTest, ConvertsBothWaysWithoutLoss) {
  const NameCase& c = GetParam();
  EXPECT_EQ(to_utf8(c.wide), c.utf8);
  const std::optional<std::wstring> back = to_utf16(c.utf8);
  ASSERT_TRUE(back.has_value());
  // Compared as a bool, so a failure does not ask GoogleTest to print a wide string that may hold
  // a lone surrogate.
  EXPECT_TRUE(*back == c.wide);
}

// The cases sit on both sides of each change in encoded length. U+10000 is the pair d800 dc00 in
// UTF-16 and becomes one four-byte form, while d800 alone becomes the three bytes ed a0 80, and
// dc00 before d800 is no pair, so it gives two such forms. The literal is split before "b" because
// b is a hex digit and would otherwise join the escape.
const NameCase name_cases[] = {
    {"ascii", L"dir with space\\a.bin", "dir with space\\a.bin"},
    {"empty", L"", ""},
    {"last_of_one_byte_and_first_of_two", L"\u007f\u0080", "\x7f\xc2\x80"},
    {"last_of_two_bytes_and_first_of_three", L"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80"},
    {"accents_and_euro", L"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
    {"last_of_three_bytes", L"\uffff", "\xef\xbf\xbf"},
    {"first_of_four_bytes", L"\U00010000", "\xf0\x90\x80\x80"},
    {"last_code_point", L"\U0010ffff", "\xf4\x8f\xbf\xbf"},
    {"musical_symbol", L"\U0001d11e.img", "\xf0\x9d\x84\x9e.img"},
    {"lone_high_surrogate", std::wstring{L'a', wchar_t(0xd800), L'b'}, "a\xed\xa0\x80" "b"},
    {"lone_low_surrogate_at_the_end", std::wstring{L'a', wchar_t(0xdfff)}, "a\xed\xbf\xbf"},
    {"low_before_high", std::wstring{wchar_t(0xdc00), wchar_t(0xd800)},
     "\xed\xb0\x80\xed\xa0\x80"},
};

// The case's name becomes the end of the test's name, so names must be unique within a table and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, NameTest, ::testing::ValuesIn(name_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct MalformedCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, NamesNothing) { EXPECT_FALSE(to_utf16(GetParam().bytes).has_value()); }

// Overlong forms spell a character in more bytes than it needs: c0 af and e0 80 af would both
// decode to 2f, the slash. f4 90 80 80 would be 0x110000, one past the last code point.
const MalformedCase malformed_cases[] = {
    {"stray_continuation_byte", "a\x80" "b"},
    {"overlong_slash", "\xc0\xaf"},
    {"overlong_three_bytes", "\xe0\x80\xaf"},
    {"past_unicode", "\xf4\x90\x80\x80"},
    {"lead_byte_f5", "\xf5\x80\x80\x80"},
    {"cut_off_at_the_end", "ab\xe2\x82"},
    {"lead_without_continuation", "\xe2" "ab"},
    // One character, a surrogate pair, as two three-byte forms: its only
    // form is the four-byte one.
    {"pair_as_two_surrogates", "\xed\xa0\x80\xed\xb0\x80"},
};

INSTANTIATE_TEST_SUITE_P(Table, MalformedTest, ::testing::ValuesIn(malformed_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The result counts bytes, not characters: "a" and the whole euro sign give 4, but with one or two
// of the sign's three bytes only the 1 of "a" counts.
TEST(WholeCharacters, StopsBeforeACharacterCutOffAtTheEnd) {
  const std::string euro = "\xe2\x82\xac";
  const std::string clef = "\xf0\x9d\x84\x9e";
  EXPECT_EQ(whole_characters("abc"), 3u);
  EXPECT_EQ(whole_characters(""), 0u);
  EXPECT_EQ(whole_characters("a" + euro), 4u);
  EXPECT_EQ(whole_characters("a" + euro.substr(0, 1)), 1u);
  EXPECT_EQ(whole_characters("a" + euro.substr(0, 2)), 1u);
  EXPECT_EQ(whole_characters("a" + clef.substr(0, 3)), 1u);
  EXPECT_EQ(whole_characters("a" + clef), 5u);
  // Bytes that can never make a character are left for the writer to show.
  EXPECT_EQ(whole_characters("a\x80\x80\x80"), 4u);
}

struct CommandLineCase {
  const char* name;
  const wchar_t* line;
  std::vector<std::string> arguments;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, GivesTheArgumentsAfterTheProgramInUtf8) {
  const CommandLineCase& c = GetParam();
  const std::optional<std::vector<std::string>> arguments = arguments_of_command_line(c.line);
  // No arguments is still a result: `program_alone` expects an empty list, not an empty optional.
  ASSERT_TRUE(arguments.has_value());
  EXPECT_EQ(*arguments, c.arguments);
}

const CommandLineCase command_line_cases[] = {
    {"program_alone", L"Kelvaro.exe", {}},
    {"quoted_program_with_space", L"\"C:\\Program Files\\Kelvaro.exe\" src dst 0 10 0",
     {"src", "dst", "0", "10", "0"}},
    {"quoted_empty_and_spaces", L"Kelvaro.exe \"a b\" \"\" \" 0x1f\"", {"a b", "", " 0x1f"}},
    {"names_outside_ascii",
     L"Kelvaro.exe caf\u00e9.bin \U0001d11e.img",
     {"caf\xc3\xa9.bin", "\xf0\x9d\x84\x9e.img"}},
    {"backslashes_before_a_quote", L"Kelvaro.exe C:\\dir\\ \"a\\\"b\" \"c:\\\\\"",
     {"C:\\dir\\", "a\"b", "c:\\"}},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(command_line_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// d83d is a high surrogate, and the y after it cannot complete a pair, so the name survives only
// if the unit is carried through UTF-8 by itself.
TEST(CommandLine, LoneSurrogateInANameComesBackAsTyped) {
  const std::wstring name{L'x', wchar_t(0xd83d), L'y'};
  const std::wstring line = L"Kelvaro.exe " + name;
  const std::optional<std::vector<std::string>> arguments = arguments_of_command_line(line.c_str());
  ASSERT_TRUE(arguments.has_value());
  // Checked before front(), which is undefined on an empty vector.
  ASSERT_EQ(arguments->size(), 1u);
  const std::optional<std::wstring> back = to_utf16(arguments->front());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == name);
}

}  // namespace
}  // namespace kelvaro::windows
