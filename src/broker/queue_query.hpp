#pragma once
// The management API query: the query URL, and the fetch of the whole listing body.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "broker/body_sink.hpp"

namespace quenlor::broker {

// What each page request asks of the broker beyond the page: how many queues a page (0: the
// broker's own page size) and whether only the columns a metric line needs.
struct ListingShape {
  long pageSize = 0;
  bool columns = false;
};

// url + "/api/queues?page=1" + "&name=" + consumer, the consumer's bytes that cannot stand in a
// query percent-encoded (broker/query_text.hpp; "&" still adds a parameter); one trailing "/" of
// the URL's path is dropped so the path is not doubled. A shape adds "&page_size=N" right after
// the page and "&columns=name,node,consumers" before the name, whose text runs to the end.
std::string makeUri(std::string_view url, std::string_view consumer, const ListingShape& shape = {});
// The same URL for another page of the listing: "page=N" in place of "page=1", every other byte
// as makeUri builds it.
std::string makePageUri(std::string_view url, std::string_view consumer, long page,
                        const ListingShape& shape = {});

// When a fetch must have ended, every redirect included, and what its failure then says.
struct FetchDeadline {
  std::chrono::steady_clock::time_point at;
  std::string cause;  // "the collector's 10s ran out"
};

struct FetchedListing {
  long status = 0;     // the final answer's status code
  std::string reason;  // its reason phrase ("Unauthorized"); a standard one when the peer sent none
  std::string url;     // URL of the final request, password in user information masked as "***"
};

// "Get \"URL\": unexpected status 401 Unauthorized" for an answer outside 200-299.
Error unexpectedStatusError(const FetchedListing& fetched);

// The process-wide transport shared by all fetches: constructed once in main before any other
// thread starts, safe for concurrent fetches.
class BrokerClient {
 public:
  BrokerClient();
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // GET with basic authentication, redirects and proxies done here; any final status is a
  // success, and the body of a 2xx answer goes to `body` as it arrives (any other answer's body
  // is read to its end and dropped). Errors, all of kind broker: "parse \"URL\": reason",
  // "Get \"URL\": cause", or a body-read cause alone. When `cancelled` says so, the transfer
  // stops, its connection is closed rather than pooled, and the error is of kind cancelled:
  // "Get \"URL\": the client went away before the broker answered". At `deadline` the transfer
  // stops the same way, with an error of kind timedOut: "Get \"URL\": " + the deadline's cause.
  Expected<FetchedListing> fetchQueueListing(const std::string& url, const std::string& username,
                                             const std::string& password, BodySink& body,
                                             const CancelCheck& cancelled = {},
                                             const FetchDeadline* deadline = nullptr);

  using FetchDone = std::function<void(Expected<FetchedListing>)>;
  // The same fetch on an event loop: it returns at once, runs on the loop of `loop` (which one
  // thread runs) and calls `done` there, never before returning. The body sink and the deadline
  // must stay until then; if the loop ends first, the fetch stops and `done` is never called.
  void startQueueListingFetch(const boost::asio::any_io_executor& loop, const std::string& url,
                              const std::string& username, const std::string& password, BodySink& body,
                              CancelCheck cancelled, const FetchDeadline* deadline, FetchDone done);

 private:
  struct Transport;
  class ListingFetch;
  std::unique_ptr<Transport> transport_;
};

}  // namespace quenlor::broker
