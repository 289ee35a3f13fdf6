#pragma once
// Every page of the matching queues, from the broker's paged listing: the one place that decides
// what a failed fetch is.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "broker/queue_query.hpp"
#include "listing/queue_listing.hpp"

namespace quenlor::scrape {

// What every page request asks of the broker.
struct PageRequest {
  std::string url;       // the management API's base address
  std::string consumer;  // the queue name asked for, as written on the command line
  std::string username;
  std::string password;
  broker::ListingShape shape;
  const broker::FetchDeadline* deadline = nullptr;     // none: no limit
  std::size_t maxQueues = 0;                           // items taken in across the walk; 0: no bound
  std::atomic<std::uint64_t>* requestsSent = nullptr;  // counts every page asked for; none: not counted
};

// The queues of every page, fetched on the loop that runs the calling coroutine. The first response
// says how many pages there are, and the walk never goes beyond that; a response for another page
// than the one asked for (a cache that responds with page 1 to everything) or a page without items ends
// it; a queue that moved to a later page while the walk ran is kept once. A fetch fails when the
// broker cannot be asked (kind broker, or cancelled or timedOut when the walk was stopped; a
// timeout says on which page), when its response is not 2xx (kind broker), when its listing passes a
// bound (kind broker, naming it), or when its body is not a queue listing (kind listing). A
// listing's decode failure and any type error (once a walk) are noticed on standard output, as the
// collector's operator knows them. The request and its deadline must stay until the walk ends.
boost::asio::awaitable<Expected<std::vector<listing::QueueItem>>> walkPages(broker::BrokerClient& broker,
                                                                            const PageRequest& asked);

}  // namespace quenlor::scrape
