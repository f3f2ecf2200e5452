// Parsing of the hexadecimal offset operands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvaro {

enum class OffsetParseError {
  none,
  no_digits,     // no hexadecimal digit where the number should start
  negative,      // a '-' sign
  out_of_range,  // more than 16 significant digits
};

struct ParsedOffset {
  std::uint64_t value = 0;
  OffsetParseError error = OffsetParseError::none;
  // What follows the digits, which the value does not take in.
  std::string_view ignored;

  bool ok() const { return error == OffsetParseError::none; }
  // Whether what follows the digits holds more than white space: text a
  // user may have meant as part of the number ("1M", "1,000", "0x 10").
  bool ignores_text() const;
};

// Parses an offset the way "%X" scans one, but into 64 bits and with the
// cases it leaves undefined refused: leading white space is skipped, then an
// optional '+', then an optional "0x"/"0X" when a digit follows it, then
// hexadecimal digits of either case up to the first other character;
// whatever follows the digits is ignored (scripts rely on that reading, so
// it stays; the command says when text was ignored). Leading zeros do not
// count towards the 16-digit limit.
ParsedOffset parse_hex_offset(std::string_view text);

// The block as the three offset operands give it.
struct BlockSpec {
  std::uint64_t start = 0;        // the first byte of the block in the source
  std::uint64_t end = 0;          // the end of the block, excluded
  std::uint64_t destination = 0;  // where its first byte lands
};

// An offset operand: its place among the operands, its name in messages,
// and the value it gives.
struct OffsetOperand {
  std::size_t position;
  const char* name;
  std::uint64_t BlockSpec::*value;
};

inline constexpr OffsetOperand offset_operands[] = {
    {2, "FromStartOffset", &BlockSpec::start},
    {3, "FromEndOffset", &BlockSpec::end},
    {4, "CopyToOffset", &BlockSpec::destination},
};

// The first offset operand, in operand order, that was refused, and why;
// `operand` is null when all three parsed.
struct OperandRefusal {
  const OffsetOperand* operand = nullptr;
  OffsetParseError error = OffsetParseError::none;
};

// Parses the offset operands of the five `operands` into `block`.
OperandRefusal parse_offset_operands(std::span<const char* const> operands, BlockSpec& block);

}  // namespace kelvaro
