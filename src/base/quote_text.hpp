#pragma once
// Text in double quotes for a message or the usage listing: a double quote or backslash gets a
// backslash, control bytes are escaped (so a message always stays on one line), and a byte that
// does not belong to a valid UTF-8 character is shown as \xNN. Valid UTF-8 passes unchanged.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/control_bytes.hpp"

namespace quenlor {

namespace detail {

// Length of the valid UTF-8 character at the front of `text`, or 0 if none begins there.
inline std::size_t utf8CharacterLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace detail

inline std::string quoteText(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  while (!text.empty()) {
    const char c = text.front();
    const auto byte = static_cast<unsigned char>(c);
    std::size_t taken = 1;
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\a':
        quoted += "\\a";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\v':
        quoted += "\\v";
        break;
      default:
        taken = byte >= 0x80 ? detail::utf8CharacterLength(text) : 1;
        if (isControlByte(byte) || taken == 0) {
          appendHexEscape(quoted, byte);
          taken = 1;
        } else {
          quoted += text.substr(0, taken);
        }
    }
    text.remove_prefix(taken);
  }
  quoted += '"';
  return quoted;
}

}  // namespace quenlor
