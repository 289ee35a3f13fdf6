/*
 * Percent-encodes text for a URL at two strengths, one byte at a time and without state.
 * encodeQueryText leaves separators and finished escapes alone, while encodeUriComponent escapes
 * everything outside the unreserved set.
 */
#include "broker/query_text.hpp"

#include "base/hex_digits.hpp"

namespace quenlor::broker {

namespace {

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
      return false;
  }
}

}  // namespace

std::string encodeQueryText(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "%2F" passes through, but the percent sign in "50%" or "%zz" is encoded. The length test
    // comes first, so neither digit is read past the end.
    const bool strayPercent =
        c == '%' && !(i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]));
    if (needsEncoding(c) || strayPercent) {
      appendPercentEncoded(encoded, static_cast<unsigned char>(c));
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string encodeUriComponent(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    // A percent sign is encoded as well, so "%2F" becomes "%252F": pass raw text, and only once.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      appendPercentEncoded(encoded, static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

}  // namespace quenlor::broker
