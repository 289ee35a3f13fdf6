#pragma once
// simdjson as the judge of a body's syntax, where it can judge it: valid UTF-8, shallower than its depth
// limit, numbers it can represent, no surrogate escapes (it refuses unpaired ones, which are JSON).

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quenlor::listing::fuzzing {

// Deepest nesting of arrays and objects, brackets inside strings not counted.
inline std::size_t nestingOf(std::string_view body) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

inline bool hasSurrogateEscape(std::string_view body) {
  for (std::size_t at = body.find("\\u"); at != std::string_view::npos; at = body.find("\\u", at + 1)) {
    if (at + 3 < body.size() && (body[at + 2] == 'd' || body[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(body[at + 3]) != std::string_view::npos)
      return true;
  }
  return false;
}

// Numbers that the grammar allows but simdjson refuses: beyond a double's range or a 64-bit integer's.
inline bool mayHoldUnrepresentableNumber(std::string_view body) {
  std::size_t run = 0;
  for (const char c : body) {
    if (c == 'e' || c == 'E') return true;
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

// Errors by which simdjson says it cannot judge the body rather than that the body is not JSON.
inline bool simdjsonCannotJudge(simdjson::error_code error, std::string_view body) {
  switch (error) {
    case simdjson::DEPTH_ERROR:
    case simdjson::CAPACITY:
    case simdjson::MEMALLOC:
    case simdjson::UTF8_ERROR:
      return true;
    case simdjson::NUMBER_ERROR:
      return mayHoldUnrepresentableNumber(body);
    case simdjson::STRING_ERROR:
      return hasSurrogateEscape(body);
    default:
      return false;
  }
}

// simdjson's parse of the body into `parser` (its document then is `root`): SUCCESS or the error by
// which it refuses the body; none where it cannot judge the body.
inline std::optional<simdjson::error_code> simdjsonVerdict(simdjson::dom::parser& parser,
                                                           std::string_view body,
                                                           simdjson::dom::element& root) {
  if (!simdjson::validate_utf8(body.data(), body.size())) return std::nullopt;
  if (nestingOf(body) >= simdjson::DEFAULT_MAX_DEPTH) return std::nullopt;
  const simdjson::error_code error = parser.parse(simdjson::padded_string(body)).get(root);
  if (error != simdjson::SUCCESS && simdjsonCannotJudge(error, body)) return std::nullopt;
  return error;
}

}  // namespace quenlor::listing::fuzzing
