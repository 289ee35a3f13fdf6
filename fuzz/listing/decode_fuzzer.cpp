// Any body: no crash and no sanitizer report; every decoded text is valid UTF-8 and every metric line is
// one line; the body cut into pieces (the cuts drawn from the body itself) decodes exactly as the body
// whole. On bodies that simdjson can judge (valid UTF-8, shallower than its depth limit, numbers it can
// represent, no surrogate escapes), its verdict on the syntax must be ours.
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "listing/metric_line.hpp"
#include "listing/queue_listing.hpp"

namespace {

using quenlor::Expected;
using quenlor::listing::DecodedListing;
using quenlor::listing::decodeQueueListing;
using quenlor::listing::formatMetricLine;
using quenlor::listing::QueueItem;
using quenlor::listing::QueueListingDecoder;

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

// Everything a caller can see of a result, as one text.
std::string describe(const Expected<DecodedListing>& decoded) {
  if (!decoded) return "syntax: " + decoded.error().message;
  std::string text = decoded->typeError ? "type: " + decoded->typeError->message : "ok";
  for (const std::optional<std::int64_t>& n : {decoded->page, decoded->pageCount})
    text += n ? " " + std::to_string(*n) : " -";
  for (const QueueItem& item : decoded->response.Items) {
    text += '\n' + std::to_string(item.Consumers) + ' ' + std::to_string(item.Name.size()) + ':' + item.Name +
            std::to_string(item.Node.size()) + ':' + item.Node;
  }
  return text;
}

// Pieces of 0 to 16 bytes, and now and then a long one, drawn from a generator seeded by the body.
Expected<DecodedListing> decodeInPieces(std::string_view body) {
  std::uint64_t seed = 0xcbf29ce484222325ULL;
  for (const char c : body) seed = (seed ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  QueueListingDecoder decoder;
  for (std::size_t at = 0; at < body.size();) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t draw = seed >> 33;
    const std::size_t size = draw % 8 == 0 ? draw % 4096 : draw % 17;
    decoder.feed(body.substr(at, size));
    at += std::min(size, body.size() - at);
  }
  return decoder.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Expected<DecodedListing> decoded = decodeQueueListing(body);
  if (!decoded && decoded.error().kind != quenlor::ErrorKind::listing)
    broken("an error of another kind", body);
  if (decoded) {
    for (const QueueItem& item : decoded->response.Items) checkItem(item, body);
  }
  if (describe(decodeInPieces(body)) != describe(decoded)) broken("the pieces decode otherwise", body);

  if (!simdjson::validate_utf8(body.data(), body.size())) return 0;
  if (nestingOf(body) >= simdjson::DEFAULT_MAX_DEPTH) return 0;
  simdjson::dom::parser parser;
  const simdjson::error_code error = parser.parse(simdjson::padded_string(body)).error();
  if (error != simdjson::SUCCESS && referenceCannotJudge(error, body)) return 0;
  const bool referenceAccepts = error == simdjson::SUCCESS;
  if (referenceAccepts != decoded.ok()) {
    std::fprintf(stderr, "simdjson says %s, we say %s\n", simdjson::error_message(error),
                 decoded ? "no syntax error" : decoded.error().message.c_str());
    broken("syntax verdict differs from simdjson's", body);
  }
  return 0;
}
