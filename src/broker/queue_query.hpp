#pragma once
// The management API query: the query URL, and the fetch of the whole listing body.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "broker/body_sink.hpp"
#include "broker/broker_tls.hpp"
#include "broker/curl_loop.hpp"

namespace quenlor::broker {

// What each page request asks of the broker beyond the page: how many queues a page (0: the
// broker's own page size), whether only the columns a metric line needs, and one vhost's queues
// only (empty: every vhost's).
struct ListingShape {
  long pageSize = 0;
  bool columns = false;
  std::string vhost;
};

// url + "/api/queues?page=1" + "&name=" + consumer, the consumer's bytes that cannot stand in a
// query percent-encoded (broker/query_text.hpp; "&" still adds a parameter); one trailing "/" of
// the URL's path is dropped so the path is not doubled. A shape adds "&page_size=N" right after
// the page and "&columns=name,node,consumers,vhost" before the name, whose text runs to the end,
// and a vhost as a segment of its own: "/api/queues/%2F?page=1...".
std::string makeUri(std::string_view url, std::string_view consumer, const ListingShape& shape = {});
// The same URL for another page of the listing: "page=N" in place of "page=1", every other byte
// as makeUri builds it.
std::string makePageUri(std::string_view url, std::string_view consumer, long page,
                        const ListingShape& shape = {});

// url + "/api/overview", with the same care for a trailing "/".
std::string makeOverviewUri(std::string_view url);

// A node's Prometheus endpoint's consumer counts: url + "/metrics/detailed?family=queue_consumer_count",
// and "&vhost=" + the vhost, percent-encoded, when one is given; the same care for a trailing "/".
std::string makeNodeMetricsUri(std::string_view url, std::string_view vhost = {});

// Whether a fetch sends basic authentication: a node's metrics endpoint needs none, and gets the
// management user's password only when the operator says so.
enum class SendCredentials { yes, no };

// When a fetch must have ended, every redirect included, and what its failure then says.
struct FetchDeadline {
  std::chrono::steady_clock::time_point at;
  std::string cause;  // "the collector's 10s ran out"
  // When another address could still be asked: the broker must have begun its final response this
  // long after each request went out, or the fetch stops as unreachable, leaving the rest of the
  // time to that address.
  std::optional<std::chrono::milliseconds> respondWithin;
};

struct FetchedListing {
  long status = 0;            // the final response's status code
  std::string reason;         // its reason phrase ("Unauthorized"); a standard one when the peer sent none
  std::string url;            // URL of the final request, password in user information masked as "***"
  std::string errorBody;      // the start of the body of a response outside 2xx
  bool errorBodyCut = false;  // the body went on beyond that start
};

// "Get \"URL\": unexpected status 401 Unauthorized" for a response outside 200-299, with the reason
// the broker's error body gives, if any: "...: unexpected status 401 Unauthorized: \"Not management
// user\"". A reason phrase that is not short printable ASCII is quoted (shownReasonPhrase).
Error unexpectedStatusError(const FetchedListing& fetched);

// The process-wide transport shared by all fetches: constructed once in main before any other
// thread starts. Each event loop runs fetches on a multi handle of its own; a fetch on a loop with
// no idle broker connection runs on a loop that has one (broker/connection_pool). Every request of a
// fetch to an https URL, redirects included, goes with `tls`; with a server name, one to a URL
// that names an address asks for that name in TLS while it connects to the address, and its Host
// header and messages still show the address.
class BrokerClient {
 public:
  explicit BrokerClient(TransportLimits limits = {}, BrokerTls tls = {});
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // GET with basic authentication, redirects and proxies done here, on the loop that runs the
  // calling coroutine (one thread runs it) or on one with an idle connection, whose thread then
  // hands `body` what arrives while the caller waits; any final status is a success, and the body of a 2xx
  // response goes to `body` as it arrives (any other response's body is read to its end and dropped).
  // Errors, all of kind broker: "parse \"URL\": reason", "Get \"URL\": cause", or a body-read
  // cause alone. A terminal cancellation of the calling coroutine stops the fetch at once: its
  // connection is closed rather than kept, and the error is of kind cancelled:
  // "Get \"URL\": the client went away before the broker answered". At `deadline` the fetch stops
  // the same way, with an error of kind timedOut: "Get \"URL\": " + the deadline's cause. The
  // client, the body sink and the deadline must stay until the fetch has ended.
  boost::asio::awaitable<Expected<FetchedListing>> fetchQueueListing(
      std::string url, std::string username, std::string password, BodySink& body,
      const FetchDeadline* deadline = nullptr, SendCredentials send = SendCredentials::yes);

 private:
  struct Transport;
  const std::shared_ptr<CurlRuntime>& runtime() const;
  // The fetch on the calling coroutine's loop; the claim on an idle connection there goes to its handle.
  boost::asio::awaitable<Expected<FetchedListing>> fetchOnThisLoop(PoolHold& claim, std::string url,
                                                                   std::string username, std::string password,
                                                                   BodySink& body,
                                                                   const FetchDeadline* deadline,
                                                                   SendCredentials send);
  std::unique_ptr<Transport> transport_;
};

}  // namespace quenlor::broker
