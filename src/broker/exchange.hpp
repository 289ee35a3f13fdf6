#pragma once
// One request and its answer on a pooled handle: what libcurl sends, what comes back, and a short
// cause when it fails.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/handle_pool.hpp"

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
  std::string url;  // without user information and fragment
  bool https = false;
  std::string hostPort;  // for causes
  const HeaderList* headers = nullptr;
  std::string proxy;  // empty: direct
};

struct ExchangeResult {
  long status = 0;
  std::string reason;                  // as sent; empty over HTTP/2
  std::string location;                // the first Location header, trimmed
  std::string body;                    // decoded
  bool headersComplete = false;        // the whole header block of a final answer arrived
  std::optional<std::string> failure;  // the cause, when the exchange failed
};

// What libcurl's callbacks fill in during one exchange.
struct ExchangeState {
  CURL* curl = nullptr;
  const TransportLimits* limits = nullptr;
  std::chrono::steady_clock::time_point start;
  bool https = false;
  std::optional<std::chrono::steady_clock::time_point> connectedAt;  // TCP up, TLS handshake begun
  bool handshakeDone = false;                                        // or none needed
  bool connectTimedOut = false;
  bool handshakeTimedOut = false;
  ExchangeResult result;

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* state);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* state);
  static int onProgress(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

ExchangeResult exchange(EasyHandle& handle, const ExchangeRequest& request, const TransportLimits& limits);

}  // namespace quenlor::broker
