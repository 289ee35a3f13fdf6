#include "broker/queue_query.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/base64.hpp"
#include "base/quote_text.hpp"
#include "broker/broker_url.hpp"
#include "broker/error_text.hpp"
#include "broker/exchange.hpp"
#include "broker/handle_pool.hpp"
#include "broker/proxy_choice.hpp"
#include "broker/redirect_rules.hpp"
#include "broker/status_reason.hpp"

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

std::string withLowerCaseScheme(std::string_view url) {
  std::string out(url);
  const std::size_t colon = out.find(':');
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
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
  uri.reserve(url.size() + consumer.size() + number.size() + 70);
  uri += url;
  uri += "/api/queues?page=";
  uri += number;
  if (shape.pageSize > 0) {
    uri += "&page_size=";
    uri += std::to_string(shape.pageSize);
  }
  // Before the name: the consumer text may hold "#", which would cut off what follows it.
  if (shape.columns) uri += "&columns=name,node,consumers";
  uri += "&name=";
  uri += consumer;
  return uri;
}

std::string makeUri(std::string_view url, std::string_view consumer, const ListingShape& shape) {
  return makePageUri(url, consumer, 1, shape);
}

Error unexpectedStatusError(const FetchedListing& fetched) {
  std::string cause = "unexpected status " + std::to_string(fetched.status);
  if (!fetched.reason.empty()) cause += " " + fetched.reason;
  return operationError("Get", fetched.url, cause);
}

BrokerClient::BrokerClient() : transport_(std::make_unique<Transport>()) {}

BrokerClient::~BrokerClient() = default;

Expected<FetchedListing> BrokerClient::fetchQueueListing(const std::string& url, const std::string& username,
                                                         const std::string& password, BodySink& body,
                                                         const CancelCheck& cancelled,
                                                         const FetchDeadline* deadline) {
  const std::string_view beforeFragment = std::string_view(url).substr(0, url.find('#'));
  if (!BrokerUrl::hasScheme(url)) {
    // A relative reference is well formed; it only fails when it is to be sent.
    if (std::string problem = BrokerUrl::lexicalProblem(url); !problem.empty())
      return operationError("parse", maskPassword(beforeFragment), problem);
    return operationError("Get", maskPassword(url), "unsupported protocol scheme \"\"");
  }
  auto parsed = BrokerUrl::parse(url);
  if (!parsed) return operationError("parse", maskPassword(beforeFragment), parsed.error().message);
  BrokerUrl current = std::move(*parsed);
  // Messages quote the query URL as it was built, not as libcurl writes it back ("http:///x"
  // would read "http://x/"); only a redirect's target is shown in libcurl's form.
  std::string shownUrl = maskPassword(withLowerCaseScheme(url));

  auto handle = transport_->pool.acquire();
  if (!handle) return operationError("Get", shownUrl, handle.error().message);
  const ProxyEnvironment& environment = transport_->proxyEnvironment();

  const std::string authorization = "Authorization: Basic " + encodeBase64(username + ":" + password);
  const std::string firstHost = current.comparableHost();
  bool carryAuthorization = true;
  std::optional<std::string> referer;

  for (int request = 1;; ++request) {
    if (cancelled && cancelled()) {
      (*handle)->retire();  // the same for every cancellation: its connection closes now
      return cancelledError(shownUrl);
    }
    if (deadline != nullptr && std::chrono::steady_clock::now() >= deadline->at) {
      (*handle)->retire();
      return deadlineError(shownUrl, deadline->cause);
    }
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https")
      return operationError("Get", shownUrl, "unsupported protocol scheme " + quoteText(scheme));
    if (!current.hasHost()) return operationError("Get", shownUrl, "no host in URL");

    const ProxyChoice proxy = chooseProxy(environment, scheme, current.bareHost(), current.port());
    if (proxy.kind == ProxyChoice::Kind::refuse) return operationError("Get", shownUrl, proxy.cause);

    HeaderList headers;
    headers.add("Accept:");  // libcurl's default "Accept: */*" is not part of the request
    headers.add("Accept-Encoding: gzip");
    if (const std::string host = current.hostHeaderWithDefaultPort(); !host.empty())
      headers.add("Host: " + host);
    if (carryAuthorization) headers.add(authorization);
    if (referer) headers.add("Referer: " + *referer);

    auto answer = exchange(**handle,
                           {.url = current.requestUrl(),
                            .shownUrl = shownUrl,
                            .https = scheme == "https",
                            .hostPort = current.hostPort(),
                            .headers = &headers,
                            .proxy = proxy.proxy,
                            .body = &body,
                            .cancelled = &cancelled,
                            .deadline = deadline},
                           transport_->pool.limits());
    if (!answer) return answer.error();
    if (!isRedirect(answer->status, answer->location)) {
      std::string reason =
          answer->reason.empty() ? std::string(standardReason(answer->status)) : std::move(answer->reason);
      return FetchedListing{answer->status, std::move(reason), std::move(shownUrl)};
    }
    if (request == maxRequests)
      return operationError("Get", maskPassword(answer->location), "stopped after 10 redirects");

    auto next = current.resolve(answer->location);
    if (!next)
      return operationError(
          "Get", shownUrl,
          "bad Location " + quoteText(maskPassword(answer->location)) + ": " + next.error().message);
    referer = refererFor(scheme, current.referer(), next->scheme());
    carryAuthorization = carryAuthorization && carriesAuthorization(firstHost, next->comparableHost());
    current = std::move(*next);
    shownUrl = current.masked();
  }
}

}  // namespace quenlor::broker
