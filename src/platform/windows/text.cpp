// Text between Windows' UTF-16 and the UTF-8 the tool works in. Names are
// converted by hand rather than by WideCharToMultiByte, which would turn a
// lone surrogate (legal in an NTFS name) into U+FFFD and so name another
// file: a lone surrogate keeps its own three-byte form (WTF-8) instead.
#include "platform/windows/internal.h"

// After windows.h (in internal.h), which it needs.
#include <shellapi.h>

namespace kelvaro::windows {
namespace {

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xc0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xe0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

// One character decoded from the start of `text`.
struct Decoded {
  enum class Status { whole, cut_off, malformed };
  Status status = Status::malformed;
  std::uint32_t code_point = 0;
  std::size_t size = 0;  // bytes taken
};

Decoded decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {Decoded::Status::whole, lead, 1};
  std::size_t size = 0;
  std::uint32_t code_point = 0;
  std::uint32_t smallest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2;
    code_point = lead & 0x1fu;
    smallest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3;
    code_point = lead & 0x0fu;
    smallest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4;
    code_point = lead & 0x07u;
    smallest = 0x10000;
  } else {
    return {};
  }
  for (std::size_t i = 1; i < size; ++i) {
    if (i >= text.size()) return {Decoded::Status::cut_off, 0, i};
    if ((byte(i) & 0xc0) != 0x80) return {};
    code_point = code_point << 6 | (byte(i) & 0x3fu);
  }
  // Overlong forms and code points past Unicode's end name nothing.
  if (code_point < smallest || code_point > 0x10ffff) return {};
  return {Decoded::Status::whole, code_point, size};
}

}  // namespace

std::string to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
    if (is_high_surrogate(unit) && i + 1 < text.size() &&
        is_low_surrogate(static_cast<std::uint16_t>(text[i + 1]))) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[++i]);
      append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::optional<std::wstring> to_utf16(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  bool after_high_surrogate = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded character = decode(text.substr(i));
    if (character.status != Decoded::Status::whole) return std::nullopt;
    const std::uint32_t code_point = character.code_point;
    // A pair written as two three-byte forms is not WTF-8: its one form is
    // the four-byte one, and taking both would give two names one file.
    if (after_high_surrogate && is_low_surrogate(code_point)) return std::nullopt;
    after_high_surrogate = is_high_surrogate(code_point);
    if (code_point >= 0x10000) {
      out += static_cast<wchar_t>(0xd800 + ((code_point - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xdc00 + ((code_point - 0x10000) & 0x3ff));
    } else {
      out += static_cast<wchar_t>(code_point);
    }
    i += character.size;
  }
  return out;
}

std::size_t whole_characters(std::string_view text) {
  // A character is at most four bytes, so only the last three can be the
  // start of one that is cut off.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const std::size_t start = text.size() - back;
    const auto byte = static_cast<unsigned char>(text[start]);
    if ((byte & 0xc0) == 0x80) continue;
    return decode(text.substr(start)).status == Decoded::Status::cut_off ? start : text.size();
  }
  return text.size();
}

std::optional<std::vector<std::string>> arguments_of_command_line(const wchar_t* command_line) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(command_line, &count);
  if (words == nullptr) return std::nullopt;
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(words[i]));
  ::LocalFree(words);
  return arguments;
}

}  // namespace kelvaro::windows
