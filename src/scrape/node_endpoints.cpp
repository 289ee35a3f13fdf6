/*
 * Fetches the Prometheus endpoints of all given broker nodes concurrently and merges their queues
 * into one answer, split into queues with and without a consumer count. Each read streams its body
 * through a sink that decodes piece by piece, charges the decoder's memory to the scrape's share
 * and stops the fetch at a bound. A failed endpoint is an outcome kept at its URL's index, so the
 * other nodes' queues still count; the whole read fails when no endpoint answered, one was
 * cancelled or the merged total is too large.
 */
#include "scrape/node_endpoints.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/quote_text.hpp"
#include "broker/broker_url.hpp"
#include "broker/error_text.hpp"
#include "exposition/consumer_counts.hpp"

namespace quenlor::scrape {

namespace {

namespace asio = boost::asio;

// Each piece into the endpoint's decoder as it arrives; a body past its bounds stops the fetch.
class CountsSink final : public broker::BodySink {
 public:
  CountsSink(exposition::SampleFilter filter, exposition::SampleBounds bounds, ScrapeMemory::Share* held)
      : decoder(std::move(filter)), bounds_(bounds), held_(held) {}
  // Gives back whatever is still charged on every way out, a failed fetch included. A copied sink
  // would give the same bytes back twice, hence the deleted copies.
  ~CountsSink() override {
    if (held_ != nullptr) held_->drop(charged_);
  }
  CountsSink(const CountsSink&) = delete;
  CountsSink& operator=(const CountsSink&) = delete;
  Expected<void> consume(std::string_view piece) override {
    decoder.feed(piece);
    // The decoder's size is known only after it has taken the piece, so the charge follows feed().
    if (auto charged = charge(); !charged) return charged;
    const auto passed = decoder.passedBound(bounds_);
    if (!passed) return {};
    if (*passed == exposition::PassedBound::samples) return tooManyQueues(bounds_.maxSamples);
    return Error{ErrorKind::broker, "the node's metrics hold a queue name, vhost or node longer than " +
                                        std::to_string(bounds_.maxText) + " bytes"};
  }
  static Error tooManyQueues(std::size_t most) {
    return Error{ErrorKind::broker, "the nodes' metrics hold more than " + std::to_string(most) +
                                        " queues (-broker.max-queues)"};
  }
  exposition::ConsumerCountDecoder decoder;

 private:
  // The charge follows what the decoder holds.
  Expected<void> charge() {
    if (held_ == nullptr) return {};
    const std::size_t now = decoder.heldBytes();
    // Only the difference moves: going from 1000 held bytes to 1500 adds 500, and falling to 1200
    // then drops 300. charged_ changes only after add() succeeds, so a refused amount is never
    // dropped later.
    if (now > charged_) {
      if (auto added = held_->add(now - charged_); !added) return added;
    } else {
      held_->drop(charged_ - now);
    }
    charged_ = now;
    return {};
  }

  exposition::SampleBounds bounds_;
  ScrapeMemory::Share* held_;
  std::size_t charged_ = 0;
};

// One endpoint's counts, or why it could not be read. Default-constructible, as a parallel group's
// results must be.
struct EndpointRead {
  // Empty when the read succeeded; counts has meaning only then.
  std::optional<Error> failure;
  exposition::ConsumerCounts counts;
};

// The references must stay valid until the read ends; readNodeEndpoints ensures it by waiting for
// the whole group before it goes on.
asio::awaitable<EndpointRead> readEndpoint(broker::BrokerClient& broker, const EndpointRequest& asked,
                                           const std::string& base) {
  // The queue limit applies here to one endpoint alone; the merged total is checked after the
  // merge.
  CountsSink sink({.queueName = asked.consumer,
                   .vhost = asked.vhost.empty() ? std::nullopt : std::optional<std::string>(asked.vhost)},
                  {.maxSamples = asked.maxQueues}, asked.held);
  const std::string uri = broker::makeNodeMetricsUri(base, asked.vhost);
  if (asked.asking) asked.asking(broker::maskPassword(uri));
  // The endpoint needs no credentials unless its URL or the operator gives some; never the
  // management user's by default.
  std::optional<std::pair<std::string, std::string>> credentials = asked.credentials;
  // Credentials given in the request win over those in the URL.
  if (auto parsed = broker::BrokerUrl::parse(uri); parsed && !credentials)
    credentials = parsed->credentials();
  // Counted before the fetch, so a request that fails is counted too.
  if (asked.requestsSent != nullptr) asked.requestsSent->fetch_add(1, std::memory_order_relaxed);
  // Plain locals: g++ 12 mishandles temporaries of conditional expressions around a co_await.
  std::string username;
  std::string password;
  broker::SendCredentials send = broker::SendCredentials::no;
  if (credentials) {
    username = std::move(credentials->first);
    password = std::move(credentials->second);
    send = broker::SendCredentials::yes;
  }
  auto fetched = co_await broker.fetchQueueListing(uri, std::move(username), std::move(password), sink,
                                                   asked.deadline, send);
  EndpointRead read;
  // The status is looked at before the decoder finishes, so an error page is reported by its
  // status and not as malformed metrics.
  if (!fetched) {
    read.failure = fetched.error();
  } else if (fetched->status < 200 || fetched->status > 299) {
    read.failure = broker::unexpectedStatusError(*fetched);
  } else if (auto counts = sink.decoder.finish(); !counts) {
    read.failure =
        Error{ErrorKind::broker, "Get " + quoteText(fetched->url) +
                                     ": not the Prometheus text format: " + counts.error().message};
  } else {
    read.counts = std::move(*counts);
  }
  co_return read;
}

// "2 of 3 endpoints ..." parts: each failed endpoint by its URL, password masked, and why.
std::string failures(const std::vector<std::string>& urls, const std::vector<EndpointOutcome>& outcomes) {
  // Both vectors run in parallel: outcomes[i] belongs to urls[i].
  std::string text;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!outcomes[i].failure) continue;
    if (!text.empty()) text += "; ";
    text += quoteText(broker::maskPassword(urls[i])) + ": " + outcomes[i].failure->message;
  }
  return text;
}

}  // namespace

boost::asio::awaitable<Expected<NodeCounts>> readNodeEndpoints(broker::BrokerClient& broker,
                                                               const EndpointRequest& asked) {
  const auto executor = co_await asio::this_coro::executor;
  using Read =
      decltype(asio::co_spawn(executor, readEndpoint(broker, asked, asked.urls.front()), asio::deferred));
  // Deferred operations start only when the group is awaited, so filling the vector sends nothing
  // yet.
  std::vector<Read> reads;
  reads.reserve(asked.urls.size());
  for (const std::string& url : asked.urls)
    reads.push_back(asio::co_spawn(executor, readEndpoint(broker, asked, url), asio::deferred));
  // A client that leaves cancels the group, and the group every read in it.
  auto [order, thrown, results] = co_await asio::experimental::make_parallel_group(std::move(reads))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // This is the order of completion; results keep the order of the URLs, which the index matching
  // below relies on.
  static_cast<void>(order);
  for (const std::exception_ptr& failure : thrown) {
    if (failure) std::rethrow_exception(failure);
  }

  NodeCounts counts;
  counts.endpoints.resize(asked.urls.size());
  bool anyRead = false;
  bool allTimedOut = true;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].failure) {
      const ErrorKind kind = results[i].failure->kind;
      if (kind == ErrorKind::cancelled) co_return *results[i].failure;
      // One timeout and one refused connection give a broker error; only when every endpoint timed
      // out is the whole read a timeout, which the handler answers with 504.
      allTimedOut = allTimedOut && kind == ErrorKind::timedOut;
      counts.endpoints[i].failure = std::move(results[i].failure);
    } else {
      anyRead = true;
    }
  }
  if (!anyRead) {
    co_return Error{allTimedOut ? ErrorKind::timedOut : ErrorKind::broker,
                    "no node's Prometheus endpoint could be read: " + failures(asked.urls, counts.endpoints)};
  }

  // By node name, then as each node served them; a queue seen on an earlier node is not written again.
  std::vector<std::size_t> byNode;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!counts.endpoints[i].failure) byNode.push_back(i);
  }
  // clang 14 (the fuzz build's compiler) cannot capture a structured binding; a reference it can.
  const auto& served = results;
  // A node without a name sorts first as an empty one, and equal names keep the order of their
  // URLs, so which node wins a duplicate queue does not depend on which answered first.
  std::stable_sort(byNode.begin(), byNode.end(), [&served](std::size_t a, std::size_t b) {
    return served[a].counts.node.value_or("") < served[b].counts.node.value_or("");
  });
  std::unordered_set<std::string> seen;
  for (const std::size_t i : byNode) {
    const std::string node = results[i].counts.node.value_or("");
    for (exposition::QueueConsumers& queue : results[i].counts.queues) {
      // The zero byte keeps vhost "a" with queue "bc" apart from vhost "ab" with queue "c". The
      // key is built before the strings are moved into the item.
      std::string key = queue.vhost;
      key += '\0';
      key += queue.queue;
      if (!seen.insert(std::move(key)).second) continue;
      listing::QueueItem item{queue.consumers, std::move(queue.queue), node, std::move(queue.vhost)};
      (item.Consumers ? counts.counted : counts.uncounted).push_back(std::move(item));
    }
  }
  // With a limit of 1000, two nodes of 600 different queues each pass their own bound but fail
  // here with 1200. Zero means no limit at this check.
  if (asked.maxQueues != 0 && counts.counted.size() + counts.uncounted.size() > asked.maxQueues)
    co_return CountsSink::tooManyQueues(asked.maxQueues);
  co_return counts;
}

// The line a scrape logs when some endpoints could not be read.
std::string unreadEndpointsLine(const std::vector<std::string>& urls,
                                const std::vector<EndpointOutcome>& outcomes) {
  std::size_t unread = 0;
  // Each failure adds one: with three URLs and one failure the line begins "2 of 3".
  for (const EndpointOutcome& outcome : outcomes) unread += outcome.failure.has_value();
  return std::to_string(urls.size() - unread) + " of " + std::to_string(urls.size()) +
         " nodes' Prometheus endpoints read; not read: " + failures(urls, outcomes);
}

}  // namespace quenlor::scrape
