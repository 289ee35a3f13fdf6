#pragma once
// One request and its answer on a pooled handle: what libcurl sends, where the answer's body goes,
// and the failure message when it fails.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "broker/body_sink.hpp"
#include "broker/handle_pool.hpp"
#include "broker/queue_query.hpp"

namespace quenlor::broker {

// A libcurl header list; the headers of one request.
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
  std::string proxy;         // empty: direct
  BodySink* body = nullptr;  // takes a final 2xx answer's body; none: every body is dropped
  const CancelCheck* cancelled = nullptr;
  const FetchDeadline* deadline = nullptr;  // none: no limit on the whole exchange
};

// The head of an answer whose body has gone to the request's sink or was dropped.
struct ExchangeAnswer {
  long status = 0;
  std::string reason;    // as sent; empty over HTTP/2
  std::string location;  // the first Location header, trimmed
};

// What an exchange tells its caller when it has ended.
using ExchangeDone = std::function<void(Expected<ExchangeAnswer>)>;

// Sends the request and reads the answer to its end, on the event loop of `loop`; returns at once
// and calls `done` there. The handle, the request and what it points to must stay until then.
// Failures come with their final message: a failure before the answer's head as
// "Get \"shownUrl\": cause", one in a final answer's body as the cause alone (a redirect's body
// failing is no failure), both of kind broker; a cancellation is of kind cancelled, and the handle
// is retired rather than pooled. At the request's deadline the exchange stops the same way, with
// an error of kind timedOut.
void startExchange(const boost::asio::any_io_executor& loop, EasyHandle& handle,
                   const ExchangeRequest& request, const TransportLimits& limits, ExchangeDone done);

// The same exchange on a loop of its own, waited for.
[[nodiscard]] Expected<ExchangeAnswer> exchange(EasyHandle& handle, const ExchangeRequest& request,
                                                const TransportLimits& limits);

}  // namespace quenlor::broker
