#pragma once
// The HTTP token (RFC 9110, section 5.6.2): what a field name or a method is made of. A name
// outside it would split or corrupt the header it is written into.

#include <string_view>

namespace quenlor {

// Letters, digits and !#$%&'*+-.^_`|~.
constexpr bool isTokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `text` is one token: at least one byte, each a token byte.
constexpr bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

}  // namespace quenlor
