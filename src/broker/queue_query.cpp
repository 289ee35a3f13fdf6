#include "broker/queue_query.hpp"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "broker/base64.hpp"
#include "broker/broker_url.hpp"
#include "broker/error_text.hpp"
#include "broker/exchange.hpp"
#include "broker/handle_pool.hpp"
#include "broker/proxy_choice.hpp"
#include "broker/redirect_rules.hpp"
#include "broker/status_reason.hpp"
#include "quote_text.hpp"

namespace quenlor::broker {

namespace {

// libcurl's global state, set up before the pool's thread and any fetch.
struct CurlGlobal {
  CurlGlobal() {
    // A broker that drops a connection must never end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
  }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

Error getError(const BrokerUrl& url, std::string_view cause) {
  return operationError("Get", url.masked(), cause);
}

}  // namespace

struct BrokerClient::Transport {
  CurlGlobal global;  // first member: initialised before, cleaned up after, everything else
  HandlePool pool;
  std::once_flag environmentRead;
  ProxyEnvironment environment;

  const ProxyEnvironment& proxyEnvironment() {
    std::call_once(environmentRead, [this] {
      environment = ProxyEnvironment::read([](const char* name) { return std::getenv(name); });
    });
    return environment;
  }
};

std::string makeUri(std::string_view url, std::string_view consumer) {
  std::string uri;
  uri.reserve(url.size() + consumer.size() + 24);
  uri += url;
  uri += "/api/queues?page=1";
  uri += "&name=";
  uri += consumer;
  return uri;
}

Error unexpectedStatusError(const FetchedListing& fetched) {
  std::string cause = "unexpected status " + std::to_string(fetched.status);
  if (!fetched.reason.empty()) cause += " " + fetched.reason;
  return operationError("Get", fetched.url, cause);
}

BrokerClient::BrokerClient() : transport_(std::make_unique<Transport>()) {}

BrokerClient::~BrokerClient() = default;

Expected<FetchedListing> BrokerClient::fetchQueueListing(const std::string& url, const std::string& username,
                                                         const std::string& password) {
  auto parsed = BrokerUrl::parse(url);
  if (!parsed)
    return operationError("parse", maskPassword(std::string_view(url).substr(0, url.find('#'))),
                          parsed.error().message);
  BrokerUrl current = std::move(*parsed);

  HandlePool::Lease handle = transport_->pool.acquire();
  if (!handle) return getError(current, "out of memory for a connection handle");
  const ProxyEnvironment& environment = transport_->proxyEnvironment();

  const std::string authorization = "Authorization: Basic " + encodeBase64(username + ":" + password);
  const std::string firstHost = current.comparableHost();
  bool carryAuthorization = true;
  std::optional<std::string> referer;

  for (int request = 1;; ++request) {
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https")
      return getError(current, "unsupported protocol scheme " + quoteText(scheme));
    if (!current.hasHost()) return getError(current, "no host in URL");

    const ProxyChoice proxy = chooseProxy(environment, scheme, current.bareHost(), current.port());
    if (proxy.kind == ProxyChoice::Kind::refuse) return getError(current, proxy.cause);

    HeaderList headers;
    headers.add("Accept:");  // libcurl's default "Accept: */*" is not part of the request
    if (const std::string host = current.hostHeaderWithDefaultPort(); !host.empty())
      headers.add("Host: " + host);
    if (carryAuthorization) headers.add(authorization);
    if (referer) headers.add("Referer: " + *referer);

    ExchangeResult answer = exchange(*handle,
                                     {.url = current.requestUrl(),
                                      .https = scheme == "https",
                                      .hostPort = current.hostPort(),
                                      .headers = &headers,
                                      .proxy = proxy.proxy},
                                     transport_->pool.limits());
    const bool redirect = answer.headersComplete && isRedirect(answer.status, answer.location);
    // A redirect answer is released whatever became of its body.
    if (answer.failure && !redirect) {
      if (answer.headersComplete) return Error{ErrorKind::broker, *answer.failure};
      return getError(current, *answer.failure);
    }
    if (!redirect) {
      std::string reason = answer.reason.empty() ? std::string(standardReason(answer.status)) : answer.reason;
      return FetchedListing{answer.status, std::move(reason), current.masked(), std::move(answer.body)};
    }
    if (request == maxRequests)
      return operationError("Get", maskPassword(answer.location), "stopped after 10 redirects");

    auto next = current.resolve(answer.location);
    if (!next)
      return getError(
          current, "bad Location " + quoteText(maskPassword(answer.location)) + ": " + next.error().message);
    referer = refererFor(scheme, current.referer(), next->scheme());
    carryAuthorization = carryAuthorization && carriesAuthorization(firstHost, next->comparableHost());
    current = std::move(*next);
  }
}

}  // namespace quenlor::broker
