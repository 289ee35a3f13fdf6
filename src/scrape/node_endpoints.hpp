#pragma once
// The consumer counts from every node's own Prometheus endpoint, read at once: each node serves the
// counts of the queues it hosts (a classic queue on its node, a quorum queue on its leader), with or
// without the broker's management statistics, at a small part of what the management API's listing
// costs the broker.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "broker/queue_query.hpp"
#include "listing/queue_listing.hpp"
#include "scrape/scrape_memory.hpp"

namespace quenlor::scrape {

struct EndpointRequest {
  std::vector<std::string> urls;  // the endpoints' base addresses, "http://rabbit-1:15692"
  std::string consumer;           // the queue name filter, matched as the broker matches its listing's
  std::string vhost;              // one vhost's queues only; empty: every vhost's
  // The management user's, sent to every endpoint; none: an endpoint gets only the credentials its
  // own URL holds.
  std::optional<std::pair<std::string, std::string>> credentials;
  const broker::FetchDeadline* deadline = nullptr;     // none: no limit
  std::size_t maxQueues = 0;                           // queues taken in across the endpoints; 0: no bound
  std::atomic<std::uint64_t>* requestsSent = nullptr;  // counts every endpoint asked; none: not counted
  // What the bodies being read hold, charged as they grow; a charge refused ends that endpoint's
  // read with its error. None: not counted.
  ScrapeMemory::Share* held = nullptr;
  // Told each endpoint's URL as messages show it, before it is asked; none: not told.
  std::function<void(std::string shownUrl)> asking;
};

// How one endpoint's read ended.
struct EndpointOutcome {
  std::optional<Error> failure;  // none: read
};

struct NodeCounts {
  std::vector<listing::QueueItem> counted;    // by node name, then as each node served them
  std::vector<listing::QueueItem> uncounted;  // served with a value that is no count: no line
  std::vector<EndpointOutcome> endpoints;     // one per url, in their order
};

// Every endpoint's counts, asked at once on the loop that runs the calling coroutine, each within
// the deadline. An endpoint that cannot be read leaves its queues out and says why in its outcome;
// the read fails only when no endpoint could be read (its error names every endpoint; kind timedOut
// when every one ran out of time, broker otherwise), when the queues together pass maxQueues
// (kind broker), or when the scrape was stopped (cancelled). A queue two endpoints both report (its
// leader moved while they were read) is written once, from the node whose name sorts first.
boost::asio::awaitable<Expected<NodeCounts>> readNodeEndpoints(broker::BrokerClient& broker,
                                                               const EndpointRequest& asked);

// "2 of 3 nodes' Prometheus endpoints read; not read: \"URL\": cause", for the log when a read left
// some endpoints out.
std::string unreadEndpointsLine(const std::vector<std::string>& urls,
                                const std::vector<EndpointOutcome>& outcomes);

}  // namespace quenlor::scrape
