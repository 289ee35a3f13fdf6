// Any body: no crash and no sanitizer report; every decoded text is valid UTF-8 and every metric line is
// one line; the body cut into pieces (the cuts drawn from the body itself) decodes exactly as the body
// whole. The decoder of one State it replaced (reference_listing.hpp) gives the same result, message and
// offset for the body whole and for the same cuts, and fails at the same piece. On bodies that simdjson
// can judge, its verdict on the syntax must be ours.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "listing/metric_line.hpp"
#include "listing/queue_listing.hpp"
#include "piece_sizes.hpp"
#include "reference_listing.hpp"
#include "simdjson_verdict.hpp"

namespace {

using quenlor::Expected;
using quenlor::listing::DecodedListing;
using quenlor::listing::decodeQueueListing;
using quenlor::listing::formatMetricLine;
using quenlor::listing::QueueItem;
using quenlor::listing::QueueListingDecoder;
namespace reference = quenlor::listing::reference;
namespace fuzzing = quenlor::listing::fuzzing;

[[noreturn]] void broken(const char* what, std::string_view body) {
  std::fprintf(stderr, "invariant broken: %s (body of %zu bytes)\n", what, body.size());
  std::abort();
}

void checkItem(const QueueItem& item, std::string_view body) {
  if (!simdjson::validate_utf8(item.Name.data(), item.Name.size()) ||
      !simdjson::validate_utf8(item.Node.data(), item.Node.size()) ||
      !simdjson::validate_utf8(item.Vhost.data(), item.Vhost.size()))
    broken("decoded text is not valid UTF-8", body);
  if (formatMetricLine(item, {.vhost = true}).find('\n') != std::string::npos)
    broken("a metric line holds a line feed", body);
}

// Everything a caller can see of a result, as one text.
std::string describe(const Expected<DecodedListing>& decoded) {
  if (!decoded) return "syntax: " + decoded.error().message;
  std::string text = decoded->typeError ? "type: " + decoded->typeError->message : "ok";
  for (const std::optional<std::int64_t>& n : {decoded->page, decoded->pageCount})
    text += n ? " " + std::to_string(*n) : " -";
  for (const QueueItem& item : decoded->response.Items) {
    text += '\n' + (item.Consumers ? std::to_string(*item.Consumers) : "-") + ' ' +
            std::to_string(item.Name.size()) + ':' + item.Name + std::to_string(item.Node.size()) + ':' +
            item.Node + std::to_string(item.Vhost.size()) + ':' + item.Vhost;
  }
  return text;
}

// The same pieces to this decoder and to the reference one: both fail at the same piece, if any.
Expected<DecodedListing> decodeInPieces(std::string_view body, Expected<DecodedListing>& byReference) {
  QueueListingDecoder decoder;
  reference::QueueListingDecoder oracle;
  std::size_t at = 0;
  for (const std::size_t size : fuzzing::pieceSizes(body)) {
    const std::string_view piece = body.substr(at, size);
    decoder.feed(piece);
    oracle.feed(piece);
    if (decoder.failed() != oracle.failed()) broken("a syntax error found at another piece", body);
    at += piece.size();
  }
  byReference = oracle.finish();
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
  const std::string whole = describe(decoded);
  if (describe(reference::decodeQueueListing(body)) != whole) {
    std::fprintf(stderr, "reference: %s\nours: %s\n", describe(reference::decodeQueueListing(body)).c_str(),
                 whole.c_str());
    broken("the reference decodes the body otherwise", body);
  }
  Expected<DecodedListing> byReference = quenlor::Error{quenlor::ErrorKind::listing, ""};
  const std::string cut = describe(decodeInPieces(body, byReference));
  if (cut != whole) broken("the pieces decode otherwise", body);
  if (describe(byReference) != cut) broken("the reference decodes the pieces otherwise", body);

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const std::optional<simdjson::error_code> verdict = fuzzing::simdjsonVerdict(parser, body, root);
  if (verdict && (*verdict == simdjson::SUCCESS) != decoded.ok()) {
    std::fprintf(stderr, "simdjson says %s, we say %s\n", simdjson::error_message(*verdict),
                 decoded ? "no syntax error" : decoded.error().message.c_str());
    broken("syntax verdict differs from simdjson's", body);
  }
  return 0;
}
