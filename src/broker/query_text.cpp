/*
 * Percent-encodes text for a URL query in one pass, byte by byte, leaving valid escapes alone.
 * Encoding its own output again therefore changes nothing.
 */
#include "broker/query_text.hpp"

namespace quenlor::broker {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Printable ASCII that a query may not hold as it is (RFC 3986: neither pchar, "/" nor "?").
bool needsEncoding(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7f) return true;
  switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      // "%" lands here too; encodeQueryText judges it by the two characters after it.
      return false;
  }
}

}  // namespace

std::string encodeQueryText(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The bounds test makes a cut-off escape stray: "%2" at the end becomes "%252".
    const bool strayPercent =
        c == '%' && !(i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]));
    if (needsEncoding(c) || strayPercent) {
      // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7f as well.
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0xf];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

}  // namespace quenlor::broker
