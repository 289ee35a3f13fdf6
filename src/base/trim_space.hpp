#pragma once
// Blank ends cut off a piece of text. Two sets, as the peers differ: an HTTP field's optional
// whitespace is only space and tab, while lines as libcurl hands them (CR LF still on) and
// environment values may end in any ASCII whitespace.

#include <cstddef>
#include <string_view>

namespace quenlor {

// `text` without the bytes of `cut` at either end; still a view into `text`.
constexpr std::string_view trimBytes(std::string_view text, std::string_view cut) {
  const std::size_t first = text.find_first_not_of(cut);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(cut) - first + 1);
}

// HTTP's optional whitespace: space and tab.
inline constexpr std::string_view blankBytes = " \t";

constexpr bool isBlank(char c) {
  return blankBytes.find(c) != std::string_view::npos;
}

// `text` without the spaces and tabs at either end.
constexpr std::string_view trimBlanks(std::string_view text) {
  return trimBytes(text, blankBytes);
}

// `text` without any ASCII whitespace at either end, line ends included: what the C locale's
// isspace() calls white space (space, tab, CR, LF, vertical tab, form feed).
constexpr std::string_view trimWhitespace(std::string_view text) {
  return trimBytes(text, " \t\r\n\v\f");
}

}  // namespace quenlor
