#pragma once
// Control bytes kept out of messages: a line break or a terminal escape from a path, a peer's
// phrase or a key must not start a new log line or move a reader's cursor. They are shown as
// \xNN instead.

#include <string>
#include <string_view>

#include "base/hex_digits.hpp"

namespace quenlor {

// The C0 controls and DEL.
constexpr bool isControlByte(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

// Appends `byte` as \xNN, in lower-case hex digits.
inline void appendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  appendHexPair(out, byte, HexCase::lower);
}

// `text` with each control byte as \xNN and every other byte as it is: a whole message made one
// line, its quoted parts (already escaped by quoteText) left alone.
std::string escapeControlBytes(std::string_view text);

}  // namespace quenlor
