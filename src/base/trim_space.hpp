#pragma once
// Blank ends cut off a piece of text. Two sets, as the peers differ: an HTTP field's optional
// whitespace is only space and tab, while lines as libcurl hands them (CR LF still on) and
// environment values may end in any ASCII whitespace.

#include <string_view>

namespace quenlor {

// Space or horizontal tab: the optional whitespace around HTTP field values and list elements.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Blanks, CR, LF, vertical tab and form feed: what the C locale's isspace() calls white space.
constexpr bool isAsciiWhitespace(char c) {
  return isBlank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// `text` without the spaces and tabs at either end.
constexpr std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// `text` without any ASCII whitespace at either end, line ends included.
constexpr std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty() && isAsciiWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace quenlor
