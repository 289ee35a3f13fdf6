#pragma once
// Every page of the matching queues, from the broker's paged listing: the one place that decides
// what a failed fetch is, and when another address of the cluster is asked instead.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "broker/queue_query.hpp"
#include "listing/queue_listing.hpp"
#include "scrape/scrape_memory.hpp"

namespace quenlor::scrape {

// What every page request asks of the broker.
struct PageRequest {
  // The management API's base addresses: -url, then the fallbacks, in the order tried. Never empty.
  std::vector<std::string> urls;
  std::string consumer;  // the queue name asked for, as written on the command line
  std::string username;
  std::string password;
  broker::ListingShape shape;
  const broker::FetchDeadline* deadline = nullptr;     // none: no limit
  std::size_t maxQueues = 0;                           // items taken in across the walk; 0: no bound
  std::atomic<std::uint64_t>* requestsSent = nullptr;  // counts every page asked for; none: not counted
  std::atomic<std::uint64_t>* failovers = nullptr;     // counts every fail-over; none: not counted
  // The address asked first, an index into urls: the one that responded last, for every scrape.
  std::atomic<std::size_t>* preferred = nullptr;  // none: urls in order
  // What the walk holds (the pages' queues so far, the one being read), charged as it grows; a
  // charge refused ends the walk with its error. None: not counted.
  ScrapeMemory::Share* held = nullptr;
  // Told each page's URL as messages show it, before it is asked for; none: not told.
  std::function<void(std::string shownUrl)> asking;
};

struct WalkedListing {
  std::vector<listing::QueueItem> counted;    // the queues with a consumer count, in listing order
  std::vector<listing::QueueItem> uncounted;  // listed without a count: no line is written for them
  std::size_t url = 0;                        // the index of the address that responded
};

// The queues of every page, fetched on the loop that runs the calling coroutine. The first response
// says how many pages there are, and the walk never goes beyond that; a response for another page
// than the one asked for (a cache that responds with page 1 to everything) or a page without items ends
// it; a queue (a vhost and a name) that moved to a later page while the walk ran is kept once. A fetch
// fails when the broker cannot be asked (kind broker, or cancelled or timedOut when the walk was
// stopped; a timeout says on which page), when its response is not 2xx (kind broker), when its listing
// passes a bound or the byte budget (kind broker, naming it), or when its body is not a queue listing (kind
// listing). A fetch that finds its address unreachable (no connection, no TLS handshake, no response while
// another address is left, 502, 503 or 504) starts the walk again at page 1 on the next address, with
// one log line; the last address's failure is the walk's. A listing's decode failure and any type
// error (once a walk) are noticed on standard output, as the collector's operator knows them. The
// request and its deadline must stay until the walk ends.
boost::asio::awaitable<Expected<WalkedListing>> walkPages(broker::BrokerClient& broker,
                                                          const PageRequest& asked);

}  // namespace quenlor::scrape
