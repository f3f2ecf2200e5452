// Parsing of the hexadecimal offset operands.
#pragma once

#include <cstdint>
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

  bool ok() const { return error == OffsetParseError::none; }
};

// Parses an offset the way "%X" scans one, but into 64 bits and with the
// cases it leaves undefined refused: leading white space is skipped, then an
// optional '+', then an optional "0x"/"0X" when a digit follows it, then
// hexadecimal digits of either case up to the first other character;
// whatever follows the digits is ignored. Leading zeros do not count towards
// the 16-digit limit.
ParsedOffset parse_hex_offset(std::string_view text);

}  // namespace kelvaro
