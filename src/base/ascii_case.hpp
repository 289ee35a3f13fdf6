#pragma once
// Case in ASCII only: HTTP field names, codings, URL schemes and host names compare without regard
// to case, and only A to Z fold. std::tolower would follow the process locale; these never do.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlor {

// A capital A to Z.
constexpr bool isAsciiUpper(int c) {
  return c >= 'A' && c <= 'Z';
}

// A letter A to Z or a to z.
constexpr bool isAsciiLetter(int c) {
  return isAsciiUpper(c) || (c >= 'a' && c <= 'z');
}

// `c` lowered when it is a capital A to Z; every other byte as it is.
constexpr char lowerAscii(char c) {
  return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with every capital A to Z lowered.
inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Whether `text` begins with `prefix`, capitals A to Z matching their lower-case letters.
constexpr bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

// Whether `a` and `b` are the same text, capitals A to Z matching their lower-case letters.
constexpr bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithNoCase(a, b);
}

// Whether `part` occurs anywhere in `text`, capitals A to Z matching their lower-case letters; an
// empty part occurs in every text.
constexpr bool containsNoCase(std::string_view text, std::string_view part) {
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (startsWithNoCase(text.substr(at), part)) return true;
  }
  return false;
}

}  // namespace quenlor
