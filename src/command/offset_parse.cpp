#include "offset_parse.h"

#include <cstddef>

namespace kelvaro {
namespace {

// The C locale's white space, as isspace() sees it; locale-independent on
// purpose so that the result never depends on the environment.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int max_significant_digits = 16;

}  // namespace

bool ParsedOffset::ignores_text() const {
  for (const char c : ignored) {
    if (!is_space(c)) return true;
  }
  return false;
}

ParsedOffset parse_hex_offset(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && is_space(text[pos])) ++pos;

  if (pos < text.size() && text[pos] == '-') {
    return {0, OffsetParseError::negative, {}};
  }
  if (pos < text.size() && text[pos] == '+') ++pos;

  // "0x" is a prefix only when a digit follows; "0xg" is the number 0
  // followed by ignored text.
  if (pos + 2 < text.size() && text[pos] == '0' &&
      (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
      hex_digit_value(text[pos + 2]) >= 0) {
    pos += 2;
  }

  if (pos >= text.size() || hex_digit_value(text[pos]) < 0) {
    return {0, OffsetParseError::no_digits, {}};
  }

  std::uint64_t value = 0;
  int significant_digits = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = hex_digit_value(text[pos]);
    if (digit < 0) break;
    if (value == 0 && digit == 0) continue;
    if (++significant_digits > max_significant_digits) {
      return {0, OffsetParseError::out_of_range, {}};
    }
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return {value, OffsetParseError::none, text.substr(pos)};
}

OperandRefusal parse_offset_operands(std::span<const char* const> operands, BlockSpec& block) {
  for (const OffsetOperand& operand : offset_operands) {
    const ParsedOffset parsed = parse_hex_offset(operands[operand.position]);
    if (!parsed.ok()) return {&operand, parsed.error};
    block.*operand.value = parsed.value;
  }
  return {};
}

}  // namespace kelvaro
