#pragma once
// Hexadecimal digits in text: reading one (percent-encoded paths and queries, JSON's \u escapes)
// and writing a byte as two hex digits ("%XX" in a URL, \xNN in a message).

#include <string>

namespace quenlor {

// The digit's value, 0 to 15, or -1 when `c` is not a hex digit of either case.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool isHexDigit(char c) {
  return hexDigitValue(c) >= 0;
}

enum class HexCase { upper, lower };

// The byte's two hex digits, the high one first.
inline void appendHexPair(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0x0f];
}

// "%XX" with upper-case digits, as URLs normally spell an encoded byte.
inline void appendPercentEncoded(std::string& out, unsigned char byte) {
  out += '%';
  appendHexPair(out, byte, HexCase::upper);
}

}  // namespace quenlor
