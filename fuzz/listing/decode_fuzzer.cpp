// Any body: no crash and no sanitizer report; a syntax error leaves nothing filled; every decoded text is
// valid UTF-8 and every metric line is one line. On bodies that simdjson can judge (valid UTF-8, shallower
// than its depth limit, numbers it can represent, no surrogate escapes), its verdict on the syntax must
// be ours.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "listing/metric_line.hpp"
#include "listing/queue_listing.hpp"

namespace {

using quenlor::listing::DecodedListing;
using quenlor::listing::decodeQueueListing;
using quenlor::listing::formatMetricLine;
using quenlor::listing::QueueItem;

[[noreturn]] void broken(const char* what, std::string_view body) {
  std::fprintf(stderr, "invariant broken: %s (body of %zu bytes)\n", what, body.size());
  std::abort();
}

// Deepest nesting of arrays and objects, brackets inside strings not counted.
std::size_t nestingOf(std::string_view body) {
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

bool hasSurrogateEscape(std::string_view body) {
  for (std::size_t at = body.find("\\u"); at != std::string_view::npos; at = body.find("\\u", at + 1)) {
    if (at + 3 < body.size() && (body[at + 2] == 'd' || body[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(body[at + 3]) != std::string_view::npos)
      return true;
  }
  return false;
}

// Numbers that the grammar allows but simdjson refuses: beyond a double's range or a 64-bit integer's.
bool mayHoldUnrepresentableNumber(std::string_view body) {
  std::size_t run = 0;
  for (const char c : body) {
    if (c == 'e' || c == 'E') return true;
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

// Errors by which simdjson says it cannot judge the body rather than that the body is not JSON.
bool referenceCannotJudge(simdjson::error_code error, std::string_view body) {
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

void checkItem(const QueueItem& item, std::string_view body) {
  if (!simdjson::validate_utf8(item.Name.data(), item.Name.size()) ||
      !simdjson::validate_utf8(item.Node.data(), item.Node.size()))
    broken("decoded text is not valid UTF-8", body);
  if (formatMetricLine(item).find('\n') != std::string::npos) broken("a metric line holds a line feed", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const DecodedListing decoded = decodeQueueListing(body);
  if (decoded.syntaxError && (!decoded.error || !decoded.response.Items.empty()))
    broken("a syntax error left items or no error", body);
  for (const QueueItem& item : decoded.response.Items) checkItem(item, body);

  if (!simdjson::validate_utf8(body.data(), body.size())) return 0;
  if (nestingOf(body) >= simdjson::DEFAULT_MAX_DEPTH) return 0;
  simdjson::dom::parser parser;
  const simdjson::error_code error = parser.parse(simdjson::padded_string(body)).error();
  if (error != simdjson::SUCCESS && referenceCannotJudge(error, body)) return 0;
  const bool referenceAccepts = error == simdjson::SUCCESS;
  if (referenceAccepts == decoded.syntaxError) {
    std::fprintf(stderr, "simdjson says %s, we say %s\n", simdjson::error_message(error),
                 decoded.error ? decoded.error->message.c_str() : "no error");
    broken("syntax verdict differs from simdjson's", body);
  }
  return 0;
}
