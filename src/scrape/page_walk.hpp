#pragma once
// Every page of the matching queues, from the broker's paged listing: the one place that decides
// what a failed fetch is.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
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
  broker::CancelCheck clientGone;                   // empty: nobody leaves
  const broker::FetchDeadline* deadline = nullptr;  // none: no limit
};

// The queues of every page. The first answer says how many pages there are, and the walk never
// goes beyond that; an answer for another page than the one asked for (a cache that answers page 1
// to everything) or a page without items ends it; a queue that moved to a later page while the
// walk ran is kept once. A fetch fails when the broker cannot be asked (kind broker, or cancelled
// or timedOut when the walk was stopped; a timeout says on which page), when its answer is not
// 2xx (kind broker), or when its body is not a queue listing (kind listing). A listing's decode
// failure and any type error (once a walk) are noticed on standard output, as the collector's
// operator knows them.
using WalkDone = std::function<void(Expected<std::vector<listing::QueueItem>>)>;
// Walks on the event loop of `loop` (which one thread runs): returns at once and calls `done` there
// with the outcome, never before returning. The deadline must stay until then.
void startPageWalk(const boost::asio::any_io_executor& loop, broker::BrokerClient& broker, PageRequest asked,
                   WalkDone done);

}  // namespace quenlor::scrape
