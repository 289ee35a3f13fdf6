#pragma once
// A node's consumer counts, read from its Prometheus endpoint's text format: every sample of
// rabbitmq_detailed_queue_consumers as vhost, queue and count, in the order served, and the node that
// rabbitmq_identity_info names. The body may arrive in pieces: the decoder keeps only its own state
// and the results, never the body, and gives the same result however the body is cut.
//
// Every line is read to the format's grammar: comments, HELP (any text) and TYPE lines, samples with
// labels in any order and a trailing comma, label values with \\, \" and \n escapes, values as floats,
// NaN, +Inf and -Inf, optional timestamps, blank lines; the last line ends in a line feed. Rules that
// tie lines together (one TYPE per family, before its samples) are not checked: they need a record of
// every family seen, and breaking them leaves each sample's meaning clear.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quenlor::exposition {

// The family of the counts and the one that names the node, with the labels read from each.
inline constexpr std::string_view consumersFamily = "rabbitmq_detailed_queue_consumers";
inline constexpr std::string_view identityFamily = "rabbitmq_identity_info";

struct QueueConsumers {
  std::string vhost;
  std::string queue;
  // None when the served value is no count (a fraction, a negative number, NaN, an infinity): the
  // queue exists on the node, but how many consumers it has is unknown, which is not zero.
  std::optional<std::int64_t> consumers;
};

struct ConsumerCounts {
  std::vector<QueueConsumers> queues;  // those the filter keeps, in the order served
  std::optional<std::string> node;     // the rabbitmq_node label of the first rabbitmq_identity_info
  // The first type problem in body order, naming its line (ErrorKind::broker): a kept sample whose
  // value is no count, a consumers sample without its vhost or queue label (left out), an identity
  // sample without rabbitmq_node, or a second one naming another node (the first is kept).
  std::optional<Error> typeError;
};

// Which samples are kept: those whose queue name holds `queueName` by the broker's own rule for its
// listing's name filter (a substring, capitals A to Z matching their lower-case letters; an empty
// filter matches every queue) and, when `vhost` is given, whose vhost is exactly that one.
struct SampleFilter {
  std::string queueName;
  std::optional<std::string> vhost;
};

// What a body may hold: the kept samples (0: no bound), counting those other endpoints brought, and
// the bytes of one vhost, queue name or node (decoded; kept or not).
struct SampleBounds {
  std::size_t maxSamples = 0;
  std::size_t samplesBefore = 0;
  std::size_t maxText = std::size_t{64} << 10;
};

// Which bound a body passed.
enum class PassedBound { samples, text };

class ConsumerCountDecoder {
 public:
  explicit ConsumerCountDecoder(SampleFilter filter = {});
  ~ConsumerCountDecoder();
  ConsumerCountDecoder(ConsumerCountDecoder&&) noexcept;
  ConsumerCountDecoder& operator=(ConsumerCountDecoder&&) noexcept;

  // The next piece of the body, in order; empty pieces are allowed. After a syntax error the pieces
  // are taken and dropped, so the caller can read the body to its end.
  void feed(std::string_view piece);
  // Whether a syntax error has been seen already.
  bool failed() const;
  // The bound the body so far has passed; none while it keeps within them. Asked after each piece,
  // it stops a body that would grow without end.
  std::optional<PassedBound> passedBound(const SampleBounds& bounds) const;
  // The memory the kept samples so far hold (their records and texts), for a scrape's byte budget.
  std::size_t heldBytes() const;
  // The end of the body. What is not the format anywhere (an HTML page, JSON, a line cut at the end)
  // is an Error of kind broker naming the line and column, and nothing is filled; otherwise the counts
  // and their first type problem, if any. The decoder is then ready for another body, same filter.
  Expected<ConsumerCounts> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole body in one piece.
Expected<ConsumerCounts> decodeConsumerCounts(std::string_view body, const SampleFilter& filter = {});

}  // namespace quenlor::exposition
