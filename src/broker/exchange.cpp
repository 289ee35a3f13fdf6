#include "broker/exchange.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "base/lower_first.hpp"
#include "base/quote_text.hpp"
#include "broker/broker_url.hpp"
#include "broker/error_text.hpp"
#include "broker/gzip_stream.hpp"
#include "broker/loop_transfer.hpp"
#include "broker/redirect_rules.hpp"

namespace quenlor::broker {

namespace {

// How often at most the cancel check is asked.
constexpr std::chrono::milliseconds cancelCheckInterval{50};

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
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool equalsNoCase(std::string_view text, std::string_view other) {
  return text.size() == other.size() && startsWithNoCase(text, other);
}

// libcurl's and libc's texts as part of a message: trimmed, and "SSL ..." stays as written.
std::string clauseOf(std::string_view text) {
  return lowerFirst(trim(text), LeadingAbbreviation::kept);
}

std::string seconds(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// libcurl's detail text when it has one, else its code's text.
std::string detail(CURLcode code, const char* errorBuffer) {
  return clauseOf(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
}

std::string proxyName(const std::string& proxy) {
  auto url = BrokerUrl::parse(proxy);
  return url ? url->hostPort() : proxy;
}

std::string withoutPort(const std::string& hostPort) {
  return hostPort.substr(0, hostPort.rfind(':'));
}

std::string describe(CURLcode code, const ExchangeState& state, const ExchangeRequest& request,
                     const char* errorBuffer) {
  const std::string& target = request.hostPort;
  const std::string via = request.proxy.empty() ? "" : " via proxy " + proxyName(request.proxy);
  if (state.connectTimedOut)
    return "connect to " + target + via + ": timed out after " + seconds(state.limits->connect);
  if (state.handshakeTimedOut) {
    return "TLS handshake with " + target + via + ": timed out after " + seconds(state.limits->tlsHandshake);
  }
  long osError = 0;
  curl_easy_getinfo(state.curl, CURLINFO_OS_ERRNO, &osError);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "resolve host " + withoutPort(target) + ": no address found";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "resolve proxy " + withoutPort(proxyName(request.proxy)) + ": no address found";
    case CURLE_COULDNT_CONNECT: {
      const std::string where = request.proxy.empty() ? target : "proxy " + proxyName(request.proxy);
      if (osError != 0)
        return "connect to " + where + ": " + clauseOf(std::generic_category().message(int(osError)));
      return "connect to " + where + ": " + detail(code, errorBuffer);
    }
    case CURLE_OPERATION_TIMEDOUT:
      return "exchange with " + target + via + ": " + detail(code, errorBuffer);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "TLS handshake with " + target + via + ": " + detail(code, errorBuffer);
    case CURLE_GOT_NOTHING:
      return "connection to " + target + via + " closed before the answer";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "malformed answer from " + target + via + ": " + detail(code, errorBuffer);
    case CURLE_PARTIAL_FILE:
      return "body from " + target + " cut short: " + detail(code, errorBuffer);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (state.headersComplete) return "reading body from " + target + ": " + detail(code, errorBuffer);
      return "exchange with " + target + via + ": " + detail(code, errorBuffer);
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "exchange with " + target + via + ": " + detail(code, errorBuffer);
  }
}

// What a sink or cancel check threw, as a failure: no exception may unwind through libcurl.
Error caughtError() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error{ErrorKind::broker, "out of memory"};
  } catch (const std::exception& thrown) {
    return Error{ErrorKind::broker, thrown.what()};
  } catch (...) {
    return Error{ErrorKind::broker, "the body's reader failed"};
  }
}

enum class BodyCoding { plain, gzip, unsupported };

// Content-Encoding as sent; "identity" changes nothing, and one gzip layer is all we ask for.
BodyCoding codingOf(std::string_view encodings) {
  BodyCoding coding = BodyCoding::plain;
  while (!encodings.empty()) {
    const std::size_t comma = std::min(encodings.find(','), encodings.size());
    const std::string_view token = trim(encodings.substr(0, comma));
    encodings.remove_prefix(std::min(comma + 1, encodings.size()));
    if (token.empty() || equalsNoCase(token, "identity")) continue;
    if (coding == BodyCoding::plain && (equalsNoCase(token, "gzip") || equalsNoCase(token, "x-gzip"))) {
      coding = BodyCoding::gzip;
      continue;
    }
    return BodyCoding::unsupported;
  }
  return coding;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* opaque) {
  auto& state = *static_cast<ExchangeState*>(opaque);
  const std::string_view piece(data, size * count);
  if (!state.deliver) return piece.size();  // read to its end and dropped
  try {
    if (!state.gzip) {
      if (state.unknownCoding) {
        state.bodyFailure =
            Error{ErrorKind::broker, "unsupported Content-Encoding " + quoteText(state.contentEncoding)};
        return 0;
      }
      state.request->body->consume(piece);
      return piece.size();
    }
    if (auto fed = state.gzip->feed(piece, *state.request->body); !fed) {
      state.bodyFailure = fed.error();
      return 0;
    }
  } catch (...) {
    state.bodyFailure = caughtError();
    return 0;
  }
  return piece.size();
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* opaque) {
  auto& state = *static_cast<ExchangeState*>(opaque);
  ExchangeAnswer& answer = state.answer;
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // Each status line starts an answer of its own: interim ones (1xx) are superseded.
    answer = {};
    state.contentEncoding.clear();
    state.headersComplete = false;
    state.deliver = false;
    state.unknownCoding = false;
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), answer.status);
    if (error != std::errc{}) answer.status = 0;
    answer.reason = trim(rest.substr(static_cast<std::size_t>(end - rest.data())));
  } else if (state.headersComplete) {
    // Trailer fields after the body change nothing.
  } else if (trim(line).empty()) {
    state.headersComplete = answer.status >= 200;
    // Only a final 2xx answer's body is wanted; the status is known before any of it is taken.
    state.deliver = state.headersComplete && answer.status < 300 && state.request->body != nullptr;
    // The coding is decided once, here, not for every piece of the body.
    const BodyCoding coding = state.deliver ? codingOf(state.contentEncoding) : BodyCoding::plain;
    state.unknownCoding = coding == BodyCoding::unsupported;
    if (coding == BodyCoding::gzip) {
      try {
        state.gzip.emplace();
      } catch (...) {
        state.bodyFailure = caughtError();
        return 0;
      }
    }
  } else if (startsWithNoCase(line, "location:")) {
    if (answer.location.empty()) answer.location = trim(line.substr(9));
  } else if (startsWithNoCase(line, "content-encoding:")) {
    if (!state.contentEncoding.empty()) state.contentEncoding += ", ";
    state.contentEncoding += trim(line.substr(17));
  }
  return size * count;
}

int onProgress(void* opaque, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<ExchangeState*>(opaque);
  const auto now = std::chrono::steady_clock::now();
  if (state.request->cancelled != nullptr && *state.request->cancelled &&
      now - state.lastCancelCheck >= cancelCheckInterval) {
    state.lastCancelCheck = now;
    try {
      state.cancelled = (*state.request->cancelled)();
    } catch (...) {
      state.bodyFailure = caughtError();
      return 1;
    }
    if (state.cancelled) return 1;
  }
  if (state.handshakeDone) return 0;
  curl_off_t pretransfer = 0;  // set once the request is about to go out, also on a reused connection
  curl_easy_getinfo(state.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer > 0) {
    state.handshakeDone = true;
    return 0;
  }
  // libcurl reports its connect time only once TLS is done too; a local port shows the TCP
  // connection is up. It is seen at the next progress call, at most about a second late.
  long localPort = 0;
  curl_easy_getinfo(state.curl, CURLINFO_LOCAL_PORT, &localPort);
  if (localPort <= 0) {
    state.connectTimedOut = now - state.start > state.limits->connect;
    return state.connectTimedOut ? 1 : 0;
  }
  if (!state.request->https) {
    state.handshakeDone = true;
    return 0;
  }
  if (!state.connectedAt) state.connectedAt = now;
  state.handshakeTimedOut = now - *state.connectedAt > state.limits->tlsHandshake;
  return state.handshakeTimedOut ? 1 : 0;
}

}  // namespace

void HeaderList::add(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (grown == nullptr) return;
  static_cast<void>(list_.release());
  list_.reset(grown);
}

namespace {

// How an exchange ended, from libcurl's result and what its callbacks filled in.
Expected<ExchangeAnswer> outcome(CURLcode code, EasyHandle& handle, ExchangeState& state) {
  const ExchangeRequest& request = *state.request;
  CURL* curl = handle.get();
  // The handle outlives the exchange: nothing may point into it afterwards, and the next fetch on
  // it has a deadline of its own or none.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (request.deadline != nullptr) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  if (state.cancelled) {
    // Its connection may be mid-answer: closed with the handle, never pooled.
    handle.retire();
    return cancelledError(request.shownUrl);
  }
  // libcurl's connect limit times out with the same code, but before the deadline.
  if (code == CURLE_OPERATION_TIMEDOUT && request.deadline != nullptr &&
      std::chrono::steady_clock::now() >= request.deadline->at) {
    handle.retire();  // the broker sees the connection closed, not an answer left half read
    return deadlineError(request.shownUrl, request.deadline->cause);
  }
  const bool redirect = state.headersComplete && isRedirect(state.answer.status, state.answer.location);
  if (code == CURLE_OK && state.gzip) {
    if (auto inflated = state.gzip->finish(); !inflated) state.bodyFailure = inflated.error();
  }
  if (state.bodyFailure) return std::move(*state.bodyFailure);
  // A redirect answer is followed whatever became of its body.
  if (code != CURLE_OK && !redirect) {
    std::string cause = describe(code, state, request, handle.errorBuffer());
    if (state.headersComplete) return Error{ErrorKind::broker, std::move(cause)};
    return operationError("Get", request.shownUrl, cause);
  }
  return std::move(state.answer);
}

}  // namespace

void startExchange(const boost::asio::any_io_executor& loop, EasyHandle& handle,
                   const ExchangeRequest& request, const TransportLimits& limits, ExchangeDone done) {
  // Shared with the transfer's end: libcurl's callbacks fill it in until then.
  auto shared = std::make_shared<ExchangeState>();
  ExchangeState& state = *shared;
  state.curl = handle.get();
  state.limits = &limits;
  state.request = &request;
  state.start = std::chrono::steady_clock::now();
  state.lastCancelCheck = state.start - cancelCheckInterval;
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers ? request.headers->get() : nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  if (request.deadline != nullptr) {
    // libcurl's own timer ends the transfer to the millisecond; the cancel check is asked far
    // less often. Rounded up, so the deadline itself is never cut short, and never 0 (no limit).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.deadline->at - state.start);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
  }
  handle.errorBuffer()[0] = '\0';
  startLoopTransfer(loop, handle, [&handle, shared, done = std::move(done)](CURLcode code) {
    done(outcome(code, handle, *shared));
  });
}

Expected<ExchangeAnswer> exchange(EasyHandle& handle, const ExchangeRequest& request,
                                  const TransportLimits& limits) {
  boost::asio::io_context loop;
  std::optional<Expected<ExchangeAnswer>> answer;
  startExchange(loop.get_executor(), handle, request, limits,
                [&answer](Expected<ExchangeAnswer> outcome) { answer.emplace(std::move(outcome)); });
  loop.run();
  return std::move(*answer);
}

}  // namespace quenlor::broker
