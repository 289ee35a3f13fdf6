#include "broker/queue_query.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ascii_case.hpp"
#include "base/base64.hpp"
#include "base/quote_text.hpp"
#include "broker/broker_url.hpp"
#include "broker/error_text.hpp"
#include "broker/exchange.hpp"
#include "broker/proxy_choice.hpp"
#include "broker/query_text.hpp"
#include "broker/redirect_rules.hpp"
#include "broker/status_reason.hpp"

namespace quenlor::broker {

namespace {

std::string withLowerCaseScheme(std::string_view url) {
  const std::size_t colon = std::min(url.find(':'), url.size());
  return lowerAscii(url.substr(0, colon)) + std::string(url.substr(colon));
}

}  // namespace

struct BrokerClient::Transport {
  Transport(TransportLimits chosen, BrokerTls brokerTls) : limits(chosen), tls(std::move(brokerTls)) {}
  std::shared_ptr<CurlRuntime> runtime = std::make_shared<CurlRuntime>();
  const TransportLimits limits;
  const BrokerTls tls;
  std::once_flag environmentRead;
  ProxyEnvironment environment;

  const ProxyEnvironment& proxyEnvironment() {
    std::call_once(environmentRead, [this] {
      environment = ProxyEnvironment::read([](const char* name) { return std::getenv(name); });
    });
    return environment;
  }
};

// "http://host:15672/" is a common way to write the base address; only a slash that ends the
// URL's path goes, so a URL without a host or path, or whose query ends in "/", stays as written.
std::string_view withoutTrailingSlash(std::string_view url) {
  if (url.empty() || url.back() != '/') return url;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  const std::size_t path = url.find('/', scheme + 3);
  if (path == std::string_view::npos || path == scheme + 3) return url;
  if (url.find_first_of("?#", scheme + 3) != std::string_view::npos) return url;
  return url.substr(0, url.size() - 1);
}

std::string makePageUri(std::string_view url, std::string_view consumer, long page,
                        const ListingShape& shape) {
  url = withoutTrailingSlash(url);
  const std::string number = std::to_string(page);
  std::string uri;
  uri.reserve(url.size() + 3 * shape.vhost.size() + consumer.size() + number.size() + 80);
  uri += url;
  uri += "/api/queues";
  if (!shape.vhost.empty()) {
    uri += '/';
    uri += encodeUriComponent(shape.vhost);
  }
  uri += "?page=";
  uri += number;
  if (shape.pageSize > 0) {
    uri += "&page_size=";
    uri += std::to_string(shape.pageSize);
  }
  // Before the name: the consumer text may add parameters of its own with "&".
  // The vhost tells apart queues of one name, which the walk must not fold into one.
  if (shape.columns) uri += "&columns=name,node,consumers,vhost";
  uri += "&name=";
  uri += encodeQueryText(consumer);
  return uri;
}

std::string makeUri(std::string_view url, std::string_view consumer, const ListingShape& shape) {
  return makePageUri(url, consumer, 1, shape);
}

std::string makeOverviewUri(std::string_view url) {
  return std::string(withoutTrailingSlash(url)) + "/api/overview";
}

std::string makeNodeMetricsUri(std::string_view url, std::string_view vhost) {
  std::string uri(withoutTrailingSlash(url));
  uri += "/metrics/detailed?family=queue_consumer_count";
  if (!vhost.empty()) {
    uri += "&vhost=";
    uri += encodeUriComponent(vhost);
  }
  return uri;
}

Error unexpectedStatusError(const FetchedListing& fetched) {
  std::string cause = "unexpected status " + std::to_string(fetched.status);
  if (!fetched.reason.empty()) cause += " " + shownReasonPhrase(fetched.reason);
  // The broker says in its body what it refused ("Not management user"), which the status does not.
  if (std::string said = brokerReason(fetched.errorBody, fetched.errorBodyCut); !said.empty())
    cause += ": " + said;
  return operationError("Get", fetched.url, cause);
}

BrokerClient::BrokerClient(TransportLimits limits, BrokerTls tls)
    : transport_(std::make_unique<Transport>(limits, std::move(tls))) {}

BrokerClient::~BrokerClient() = default;

const std::shared_ptr<CurlRuntime>& BrokerClient::runtime() const {
  return transport_->runtime;
}

namespace {

namespace asio = boost::asio;

// The loop's handle for one fetch, back on the loop's idle list when the fetch ends.
class LoopHandle {
 public:
  LoopHandle(CurlLoop& loop, std::unique_ptr<EasyHandle> handle) : loop_(&loop), handle_(std::move(handle)) {}
  ~LoopHandle() { loop_->release(std::move(handle_)); }
  LoopHandle(const LoopHandle&) = delete;
  LoopHandle& operator=(const LoopHandle&) = delete;
  EasyHandle& operator*() const { return *handle_; }

 private:
  CurlLoop* loop_;
  std::unique_ptr<EasyHandle> handle_;
};

asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<Expected<FetchedListing>> BrokerClient::fetchOnThisLoop(PoolHold& claim, std::string url,
                                                                        std::string username,
                                                                        std::string password, BodySink& body,
                                                                        const FetchDeadline* deadline,
                                                                        SendCredentials send) {
  Transport& transport = *transport_;
  const std::string_view beforeFragment = std::string_view(url).substr(0, url.find('#'));
  if (!BrokerUrl::hasScheme(url)) {
    // A relative reference is well formed; it only fails when it is to be sent.
    if (std::string problem = BrokerUrl::lexicalProblem(url); !problem.empty())
      co_return operationError("parse", maskPassword(beforeFragment), problem);
    co_return operationError("Get", maskPassword(url), "unsupported protocol scheme \"\"");
  }
  auto parsed = BrokerUrl::parse(url);
  if (!parsed) co_return operationError("parse", maskPassword(beforeFragment), parsed.error().message);
  BrokerUrl current = std::move(*parsed);
  // Messages quote the query URL as it was built, not as libcurl writes it back ("http:///x"
  // would read "http://x/"); only a redirect's target is shown in libcurl's form.
  std::string shownUrl = maskPassword(withLowerCaseScheme(url));
  CurlLoop& loop = CurlLoop::of(co_await asio::this_coro::executor);
  auto acquired = loop.acquire(transport.runtime, transport.limits);
  if (!acquired) co_return operationError("Get", shownUrl, acquired.error().message);
  const LoopHandle handle(loop, std::move(*acquired));
  (*handle).holdClaim(std::move(claim));
  // The handle is this client's alone (CurlLoop::acquire), so what is set here holds for every
  // request below; libcurl uses it only for https.
  applyBrokerTls((*handle).get(), transport.tls);
  const std::string authorization = "Authorization: Basic " + encodeBase64(username + ":" + password);
  const RequestOrigin first{current.scheme(), current.comparableHost(), current.port()};
  bool carryAuthorization = send == SendCredentials::yes;
  std::optional<std::string> referer;

  for (int requests = 1;; ++requests) {
    if (co_await cancelled()) co_return cancelledError(shownUrl);
    if (deadline != nullptr && std::chrono::steady_clock::now() >= deadline->at)
      co_return deadlineError(shownUrl, deadline->cause);
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https")
      co_return operationError("Get", shownUrl, "unsupported protocol scheme " + quoteText(scheme));
    if (!current.hasHost()) co_return operationError("Get", shownUrl, "no host in URL");

    const ProxyChoice proxy =
        chooseProxy(transport.proxyEnvironment(), scheme, current.bareHost(), current.port());
    if (proxy.kind == ProxyChoice::Kind::refuse) co_return operationError("Get", shownUrl, proxy.cause);

    // libcurl verifies and sends in SNI the host of the URL it is given: the server name goes there
    // and the connection to the address, while the Host header stays the URL's own.
    const bool named = scheme == "https" && !transport.tls.serverName.empty() && current.namesAddress();
    std::string requestUrl = current.requestUrl();
    std::string connectTo;
    if (named) {
      auto namedUrl = current.requestUrlNaming(transport.tls.serverName);
      if (!namedUrl) {
        co_return operationError(
            "Get", shownUrl,
            "server name " + quoteText(transport.tls.serverName) + ": " + namedUrl.error().message);
      }
      requestUrl = std::move(*namedUrl);
      // Empty host and port match this request whatever form libcurl gives its name.
      connectTo = "::" + current.host() + ":" + std::to_string(current.port());
    }

    HeaderList headers;
    headers.add("Accept:");  // libcurl's default "Accept: */*" is not part of the request
    headers.add("Accept-Encoding: gzip");
    if (named) {
      headers.add("Host: " + current.addressHostHeader());
    } else if (const std::string host = current.hostHeaderWithDefaultPort(); !host.empty()) {
      headers.add("Host: " + host);
    }
    if (carryAuthorization) headers.add(authorization);
    if (referer) headers.add("Referer: " + *referer);

    const ExchangeRequest request{.url = std::move(requestUrl),
                                  .shownUrl = shownUrl,
                                  .https = scheme == "https",
                                  .hostPort = current.hostPort(),
                                  .headers = &headers,
                                  .connectTo = std::move(connectTo),
                                  .proxy = proxy.proxy,
                                  .body = &body,
                                  .deadline = deadline};
    auto response = co_await exchange(*handle, request);
    if (!response) co_return response.error();
    if (!isRedirect(response->status, response->location)) {
      std::string reason = response->reason.empty() ? std::string(standardReason(response->status))
                                                    : std::move(response->reason);
      co_return FetchedListing{response->status, std::move(reason), std::move(shownUrl),
                               std::move(response->errorBody), response->errorBodyCut};
    }
    if (requests == maxRequests)
      co_return operationError("Get", shownBrokerUrl(response->location), "stopped after 10 redirects");

    auto next = current.resolve(response->location);
    if (!next) {
      co_return operationError(
          "Get", shownUrl,
          "bad Location " + quoteText(shownBrokerUrl(response->location)) + ": " + next.error().message);
    }
    if (downgrades(current.scheme(), next->scheme())) {
      co_return operationError(
          "Get", shownUrl,
          "refused a redirect from https to http: " + quoteText(shownBrokerUrl(response->location)));
    }
    referer = refererFor(current.scheme(), current.referer(), next->scheme());
    carryAuthorization = carryAuthorization &&
                         carriesAuthorization(first, {next->scheme(), next->comparableHost(), next->port()});
    current = std::move(*next);
    shownUrl = shownBrokerUrl(current.masked());
  }
}

}  // namespace quenlor::broker
