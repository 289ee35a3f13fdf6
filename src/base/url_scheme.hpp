#pragma once
// A URL's scheme (RFC 3986, section 3.1): a letter, then letters, digits, "+", "-" or ".". The
// broker's address and a request's absolute-form target both begin with one.

#include <string_view>

#include "base/ascii_case.hpp"

namespace quenlor {

// Whether `text`, the part before the first colon, is a scheme.
constexpr bool isUrlScheme(std::string_view text) {
  if (text.empty() || !isAsciiLetter(text.front())) return false;
  for (const char c : text) {
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace quenlor
