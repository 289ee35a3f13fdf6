// Any body: no crash and no sanitizer report; every decoded text is valid UTF-8; the body cut into
// pieces (the cuts drawn from the body itself) decodes exactly as the body whole, fails at the same
// piece and passes the samples bound there alike. Filtered by a queue name and a vhost drawn from the
// body, it keeps exactly the unfiltered samples the filter's rule keeps, in the same order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii_case.hpp"
#include "base/utf8_character.hpp"
#include "exposition/consumer_counts.hpp"
#include "listing/piece_sizes.hpp"

namespace {

using quenlor::Expected;
using quenlor::exposition::ConsumerCountDecoder;
using quenlor::exposition::ConsumerCounts;
using quenlor::exposition::decodeConsumerCounts;
using quenlor::exposition::PassedBound;
using quenlor::exposition::QueueConsumers;
using quenlor::exposition::SampleFilter;

[[noreturn]] void broken(const char* what, std::string_view body) {
  std::fprintf(stderr, "invariant broken: %s (body of %zu bytes)\n", what, body.size());
  std::abort();
}

bool isUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = quenlor::utf8CharacterLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string describeQueue(const QueueConsumers& q) {
  return std::to_string(q.vhost.size()) + ':' + q.vhost + std::to_string(q.queue.size()) + ':' + q.queue +
         ' ' + (q.consumers ? std::to_string(*q.consumers) : "?") + '\n';
}

// Everything a caller can see of a result, as one text.
std::string describe(const Expected<ConsumerCounts>& decoded) {
  if (!decoded) return "error: " + decoded.error().message;
  std::string text = decoded->typeError ? "type: " + decoded->typeError->message + '\n' : "ok\n";
  text += decoded->node ? "node " + *decoded->node + '\n' : "no node\n";
  for (const QueueConsumers& q : decoded->queues) text += describeQueue(q);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Expected<ConsumerCounts> decoded = decodeConsumerCounts(body);
  if (!decoded && decoded.error().kind != quenlor::ErrorKind::broker)
    broken("an error of another kind", body);
  if (decoded) {
    if (decoded->node && !isUtf8(*decoded->node)) broken("a node that is not UTF-8", body);
    for (const QueueConsumers& q : decoded->queues) {
      if (!isUtf8(q.vhost) || !isUtf8(q.queue)) broken("a vhost or queue that is not UTF-8", body);
    }
  }

  // In pieces: the same result, the failure at the piece that brings the failing byte (the whole body up
  // to the piece before does not fail, up to this one it does), and the samples bound passed exactly
  // when the samples so far pass it.
  const std::string whole = describe(decoded);
  const std::size_t bound = decoded ? decoded->queues.size() / 2 : 0;
  const auto failsUpTo = [&](std::size_t end) {
    ConsumerCountDecoder prefix;
    prefix.feed(body.substr(0, end));
    return prefix.failed();
  };
  ConsumerCountDecoder decoder;
  std::size_t at = 0;
  bool passed = false;
  for (const std::size_t piece : quenlor::listing::fuzzing::pieceSizes(body)) {
    const std::size_t before = at;
    const bool failedBefore = decoder.failed();
    decoder.feed(body.substr(at, piece));
    at += std::min(piece, body.size() - at);
    passed = decoder.passedBound({.maxSamples = bound, .maxText = body.size()}) == PassedBound::samples;
    if (decoder.failed() && !failedBefore && (failsUpTo(before) || !failsUpTo(at)))
      broken("a syntax error found at another piece", body);
  }
  if (!decoder.failed() && failsUpTo(body.size())) broken("a syntax error missed in pieces", body);
  if (describe(decoder.finish()) != whole) broken("the pieces decode otherwise", body);
  if (decoded && passed != (bound != 0 && decoded->queues.size() > bound)) broken("the samples bound", body);

  // Filtered: a queue-name part and a vhost taken from the body's own samples, when it has any.
  if (!decoded || decoded->queues.empty()) return 0;
  const QueueConsumers& pick = decoded->queues[size % decoded->queues.size()];
  const std::string part = pick.queue.substr(pick.queue.size() / 3, 1 + size % 3);
  for (const std::optional<std::string>& vhost : {std::optional<std::string>(), std::optional(pick.vhost)}) {
    const Expected<ConsumerCounts> filtered =
        decodeConsumerCounts(body, SampleFilter{quenlor::lowerAscii(part), vhost});
    if (!filtered || filtered->node != decoded->node)
      broken("the filter changes more than the samples", body);
    std::string want, got;
    for (const QueueConsumers& q : decoded->queues) {
      if (quenlor::containsNoCase(q.queue, part) && (!vhost || q.vhost == *vhost)) want += describeQueue(q);
    }
    for (const QueueConsumers& q : filtered->queues) got += describeQueue(q);
    if (got != want) broken("the filter keeps other samples than its rule", body);
  }
  return 0;
}
