#pragma once
// One request and its response on an easy handle: what libcurl sends, where the response's body goes,
// and the failure message when it fails.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "broker/body_sink.hpp"
#include "broker/curl_loop.hpp"
#include "broker/queue_query.hpp"

namespace quenlor::broker {

// A libcurl string list: the headers of one request, or where it connects.
class HeaderList {
 public:
  void add(const std::string& line);
  const curl_slist* get() const { return list_.get(); }

 private:
  struct Release {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, Release> list_;
};

struct ExchangeRequest {
  std::string url;       // without user information and fragment
  std::string shownUrl;  // the URL as messages quote it, password masked
  bool https = false;
  std::string hostPort;  // for causes
  const HeaderList* headers = nullptr;
  // "::ADDRESS:PORT": the connection goes there while the URL's host names the TLS peer; empty: the
  // URL's host and port.
  std::string connectTo;
  std::string proxy;                        // empty: direct
  BodySink* body = nullptr;                 // takes a final 2xx response's body; none: every body is dropped
  const FetchDeadline* deadline = nullptr;  // none: no limit on the whole exchange
};

// The head of a response whose body has gone to the request's sink or was dropped.
struct ExchangeResponse {
  long status = 0;
  std::string reason;         // as sent; empty over HTTP/2
  std::string location;       // the first Location header, trimmed
  std::string errorBody;      // the start of a final response's body outside 2xx, for the broker's reason
  bool errorBodyCut = false;  // the body went on beyond it
};

// Sends the request and reads the response to its end, on the loop that runs the calling coroutine.
// The handle, the request and what it points to must stay until then. Failures come with their
// final message: a failure before the response's head as "Get \"shownUrl\": cause", one in a final
// response's body as the cause alone (a redirect's body failing is no failure), both of kind broker.
// A terminal cancellation of the calling coroutine stops the exchange at once: the transfer leaves
// libcurl, its connection closes, and the error is of kind cancelled. At the request's deadline it
// stops the same way, with an error of kind timedOut. A long body is taken a slice at a turn of the
// loop, so the loop's other work goes on while it is decoded.
boost::asio::awaitable<Expected<ExchangeResponse>> exchange(EasyHandle& handle,
                                                            const ExchangeRequest& request);

}  // namespace quenlor::broker
