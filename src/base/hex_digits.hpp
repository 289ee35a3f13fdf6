#pragma once
// Hexadecimal digits in text: reading one (percent-encoded paths and queries, JSON's \u escapes)
// and writing a byte as "%XX".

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

// "%XX" with upper-case digits, as URLs normally spell an encoded byte.
inline void appendPercentEncoded(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 0x0f];
}

}  // namespace quenlor
