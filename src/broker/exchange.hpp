#pragma once
// One request and its answer on a pooled handle: what libcurl sends, where the answer's body goes,
// and the failure message when it fails.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "broker/gzip_stream.hpp"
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

// How often at most the cancel check is asked.
inline constexpr std::chrono::milliseconds cancelCheckInterval{50};

// What libcurl's callbacks fill in during one exchange.
struct ExchangeState {
  CURL* curl = nullptr;
  const TransportLimits* limits = nullptr;
  const ExchangeRequest* request = nullptr;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point lastCancelCheck;
  std::optional<std::chrono::steady_clock::time_point> connectedAt;  // TCP up, TLS handshake begun
  bool handshakeDone = false;                                        // or none needed
  bool connectTimedOut = false;
  bool handshakeTimedOut = false;
  bool cancelled = false;

  ExchangeAnswer answer;
  std::string contentEncoding;   // every Content-Encoding value of the answer, comma-separated
  bool headersComplete = false;  // the whole header block of a final answer arrived
  bool deliver = false;          // its body goes to the sink
  bool unknownCoding = false;    // a delivered body in an encoding we did not ask for
  std::optional<GzipStream> gzip;
  std::optional<Error> bodyFailure;  // the body could not be decoded or taken

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* state);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* state);
  static int onProgress(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

// Sends the request and reads the answer to its end. Failures come with their final message: a
// failure before the answer's head as "Get \"shownUrl\": cause", one in a final answer's body as
// the cause alone (a redirect's body failing is no failure), both of kind broker; a cancellation
// is of kind cancelled, and the handle is retired rather than pooled. At the request's deadline
// the exchange stops the same way, with an error of kind timedOut.
[[nodiscard]] Expected<ExchangeAnswer> exchange(EasyHandle& handle, const ExchangeRequest& request,
                                                const TransportLimits& limits);

}  // namespace quenlor::broker
