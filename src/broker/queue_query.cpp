#include "broker/queue_query.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
#include "broker/query_text.hpp"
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
  // Before the name: the consumer text may add parameters of its own with "&".
  if (shape.columns) uri += "&columns=name,node,consumers";
  uri += "&name=";
  uri += encodeQueryText(consumer);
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

// One fetch of the listing, redirects and all, on an event loop.
class BrokerClient::ListingFetch final : public std::enable_shared_from_this<ListingFetch> {
 public:
  ListingFetch(Transport& transport, boost::asio::any_io_executor loop, BodySink& body, CancelCheck cancelled,
               const FetchDeadline* deadline, FetchDone done)
      : transport_(transport),
        loop_(std::move(loop)),
        body_(body),
        cancelled_(std::move(cancelled)),
        deadline_(deadline),
        done_(std::move(done)) {}

  void start(const std::string& url, const std::string& username, const std::string& password) {
    const std::string_view beforeFragment = std::string_view(url).substr(0, url.find('#'));
    if (!BrokerUrl::hasScheme(url)) {
      // A relative reference is well formed; it only fails when it is to be sent.
      if (std::string problem = BrokerUrl::lexicalProblem(url); !problem.empty())
        return fail(operationError("parse", maskPassword(beforeFragment), problem));
      return fail(operationError("Get", maskPassword(url), "unsupported protocol scheme \"\""));
    }
    auto parsed = BrokerUrl::parse(url);
    if (!parsed) return fail(operationError("parse", maskPassword(beforeFragment), parsed.error().message));
    current_.emplace(std::move(*parsed));
    // Messages quote the query URL as it was built, not as libcurl writes it back ("http:///x"
    // would read "http://x/"); only a redirect's target is shown in libcurl's form.
    shownUrl_ = maskPassword(withLowerCaseScheme(url));
    auto handle = transport_.pool.acquire();
    if (!handle) return fail(operationError("Get", shownUrl_, handle.error().message));
    handle_.emplace(std::move(*handle));
    authorization_ = "Authorization: Basic " + encodeBase64(username + ":" + password);
    firstHost_ = current_->comparableHost();
    step();
  }

 private:
  void step() {
    if (cancelled_ && cancelled_()) {
      (*handle_)->retire();  // the same for every cancellation: its connection closes now
      return fail(cancelledError(shownUrl_));
    }
    if (deadline_ != nullptr && std::chrono::steady_clock::now() >= deadline_->at) {
      (*handle_)->retire();
      return fail(deadlineError(shownUrl_, deadline_->cause));
    }
    const BrokerUrl& current = *current_;
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https")
      return fail(operationError("Get", shownUrl_, "unsupported protocol scheme " + quoteText(scheme)));
    if (!current.hasHost()) return fail(operationError("Get", shownUrl_, "no host in URL"));

    const ProxyChoice proxy =
        chooseProxy(transport_.proxyEnvironment(), scheme, current.bareHost(), current.port());
    if (proxy.kind == ProxyChoice::Kind::refuse) return fail(operationError("Get", shownUrl_, proxy.cause));

    headers_.emplace();
    headers_->add("Accept:");  // libcurl's default "Accept: */*" is not part of the request
    headers_->add("Accept-Encoding: gzip");
    if (const std::string host = current.hostHeaderWithDefaultPort(); !host.empty())
      headers_->add("Host: " + host);
    if (carryAuthorization_) headers_->add(authorization_);
    if (referer_) headers_->add("Referer: " + *referer_);

    request_ = {.url = current.requestUrl(),
                .shownUrl = shownUrl_,
                .https = scheme == "https",
                .hostPort = current.hostPort(),
                .headers = &*headers_,
                .proxy = proxy.proxy,
                .body = &body_,
                .cancelled = &cancelled_,
                .deadline = deadline_};
    ++requests_;
    startExchange(
        loop_, **handle_, request_, transport_.pool.limits(),
        [self = shared_from_this()](Expected<ExchangeAnswer> answer) { self->answered(std::move(answer)); });
  }

  void answered(Expected<ExchangeAnswer> answer) {
    if (!answer) return finish(answer.error());
    if (!isRedirect(answer->status, answer->location)) {
      std::string reason =
          answer->reason.empty() ? std::string(standardReason(answer->status)) : std::move(answer->reason);
      return finish(FetchedListing{answer->status, std::move(reason), std::move(shownUrl_)});
    }
    if (requests_ == maxRequests)
      return finish(operationError("Get", maskPassword(answer->location), "stopped after 10 redirects"));

    auto next = current_->resolve(answer->location);
    if (!next)
      return finish(operationError(
          "Get", shownUrl_,
          "bad Location " + quoteText(maskPassword(answer->location)) + ": " + next.error().message));
    referer_ = refererFor(current_->scheme(), current_->referer(), next->scheme());
    carryAuthorization_ = carryAuthorization_ && carriesAuthorization(firstHost_, next->comparableHost());
    current_.emplace(std::move(*next));
    shownUrl_ = current_->masked();
    step();
  }

  // A failure found before the first exchange, told on the loop like every other outcome.
  void fail(Error error) {
    boost::asio::post(loop_, [self = shared_from_this(), error = std::move(error)]() mutable {
      self->finish(std::move(error));
    });
  }

  // The handle goes back to the pool (or closes) before the caller hears the outcome.
  void finish(Expected<FetchedListing> outcome) {
    handle_.reset();
    const FetchDone done = std::move(done_);
    done(std::move(outcome));
  }

  Transport& transport_;
  boost::asio::any_io_executor loop_;
  BodySink& body_;
  const CancelCheck cancelled_;
  const FetchDeadline* deadline_;
  FetchDone done_;

  std::optional<HandlePool::Lease> handle_;
  std::optional<BrokerUrl> current_;
  std::string shownUrl_;
  std::string authorization_;
  std::string firstHost_;
  bool carryAuthorization_ = true;
  std::optional<std::string> referer_;
  int requests_ = 0;
  std::optional<HeaderList> headers_;
  ExchangeRequest request_;
};

void BrokerClient::startQueueListingFetch(const boost::asio::any_io_executor& loop, const std::string& url,
                                          const std::string& username, const std::string& password,
                                          BodySink& body, CancelCheck cancelled,
                                          const FetchDeadline* deadline, FetchDone done) {
  std::make_shared<ListingFetch>(*transport_, loop, body, std::move(cancelled), deadline, std::move(done))
      ->start(url, username, password);
}

Expected<FetchedListing> BrokerClient::fetchQueueListing(const std::string& url, const std::string& username,
                                                         const std::string& password, BodySink& body,
                                                         const CancelCheck& cancelled,
                                                         const FetchDeadline* deadline) {
  boost::asio::io_context loop;
  std::optional<Expected<FetchedListing>> fetched;
  startQueueListingFetch(
      loop.get_executor(), url, username, password, body, cancelled, deadline,
      [&fetched](Expected<FetchedListing> outcome) { fetched.emplace(std::move(outcome)); });
  loop.run();
  return std::move(*fetched);
}

}  // namespace quenlor::broker
