#pragma once
// Text in double quotes for a message or the usage listing: a double quote or backslash gets a
// backslash, control bytes are escaped (so a message always stays on one line), and a byte that
// does not belong to a valid UTF-8 character is shown as \xNN. Valid UTF-8 passes unchanged.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/control_bytes.hpp"
#include "base/utf8_character.hpp"

namespace quenlor {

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
        taken = byte >= 0x80 ? utf8CharacterLength(text) : 1;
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
