#include "broker/exchange.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "base/ascii_case.hpp"
#include "base/duration_text.hpp"
#include "base/lower_first.hpp"
#include "base/quote_text.hpp"
#include "base/system_error_text.hpp"
#include "base/trim_space.hpp"
#include "broker/broker_url.hpp"
#include "broker/error_text.hpp"
#include "broker/gzip_stream.hpp"
#include "broker/redirect_rules.hpp"

namespace quenlor::broker {

namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A body is taken at most this much (decoded) a turn of the loop, or for at most this long, in steps
// of at most the third figure; what arrives beyond waits. The time keeps a slow build (or a slow
// machine) from holding the loop longer than a fast one would.
constexpr std::size_t bodyTurn = 256 * 1024;
constexpr std::chrono::microseconds bodyTurnTime{2000};
constexpr std::size_t bodyStep = 64 * 1024;

// Of a final response outside 2xx, this much of the body is kept for the broker's reason.
constexpr std::size_t keptErrorBody = 4096;

// What libcurl's callbacks and the exchange's timers fill in during one exchange. Shared with the
// tasks the exchange leaves on the loop, which find it over once the transfer has ended.
struct ExchangeState final : BodySink, std::enable_shared_from_this<ExchangeState> {
  ExchangeState(const asio::any_io_executor& loopExecutor, EasyHandle& easy, const ExchangeRequest& asked)
      : loop(CurlLoop::of(loopExecutor)),
        executor(loopExecutor),
        handle(&easy),
        curl(easy.get()),
        limits(&easy.limits()),
        request(&asked),
        phaseTimer(loopExecutor),
        headTimer(loopExecutor) {}

  CurlLoop& loop;
  asio::any_io_executor executor;
  EasyHandle* handle;
  CURL* curl;
  const TransportLimits* limits;
  const ExchangeRequest* request;
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::steady_clock::time_point> connectedAt;  // TCP up, TLS handshake begun
  bool handshakeDone = false;                                        // or none needed
  bool connectTimedOut = false;
  bool handshakeTimedOut = false;
  bool cancelled = false;
  bool transferEnded = false;
  asio::steady_timer phaseTimer;  // the connect and handshake limits
  asio::steady_timer headTimer;   // the deadline's respondWithin
  bool headTimedOut = false;
  HeaderList connectTo;  // the request's connect-to line, while libcurl may read it

  ExchangeResponse response;
  std::string contentEncoding;   // every Content-Encoding value of the response, comma-separated
  bool headersComplete = false;  // the whole header block of a final response arrived
  bool deliver = false;          // its body goes to the sink
  bool unknownCoding = false;    // a delivered body in an encoding we did not ask for
  std::optional<GzipStream> gzip;
  std::optional<Error> bodyFailure;  // the body could not be decoded or taken

  // Pacing: what this turn of the loop has taken, body bytes that wait for the next turn, whether
  // libcurl holds a piece for us (the transfer paused), and whether a turn is asked for already.
  std::size_t takenThisTurn = 0;
  std::chrono::steady_clock::time_point turnStarted;
  std::string pending;
  std::size_t pendingFrom = 0;
  bool paused = false;
  bool turnAsked = false;

  // BodySink: what the body's decoding hands on, counted against the turn.
  Expected<void> consume(std::string_view piece) override {
    takenThisTurn += piece.size();
    return request->body->consume(piece);
  }

  bool hasPending() const { return pendingFrom < pending.size() || (gzip && gzip->holdsOutput()); }

  // The loop has had its share of this turn: in bytes, or in time.
  bool turnOver() const {
    return takenThisTurn >= bodyTurn ||
           (takenThisTurn > 0 && std::chrono::steady_clock::now() - turnStarted >= bodyTurnTime);
  }

  void beginTurn() {
    takenThisTurn = 0;
    turnStarted = std::chrono::steady_clock::now();
  }

  // Takes what one step has room for from `input`; the bytes of it used. A failure is kept.
  std::size_t take(std::string_view input) {
    if (takenThisTurn == 0) turnStarted = std::chrono::steady_clock::now();
    const std::size_t room = std::min(bodyStep, bodyTurn > takenThisTurn ? bodyTurn - takenThisTurn : 1);
    try {
      if (!gzip) {
        if (auto taken = consume(input); !taken) bodyFailure = taken.error();
        return input.size();
      }
      auto used = gzip->feed(input, *this, room);
      if (!used) {
        bodyFailure = used.error();
        return input.size();
      }
      return *used;
    } catch (...) {
      bodyFailure = caughtError();
      return input.size();
    }
  }

  // The waiting bytes, as far as one turn goes; false when no progress could be made.
  bool takePending() {
    while (hasPending() && !turnOver() && !bodyFailure) {
      const std::size_t before = takenThisTurn;
      const std::size_t used = take(std::string_view(pending).substr(pendingFrom));
      pendingFrom += used;
      if (used == 0 && takenThisTurn == before) return false;
    }
    if (!hasPending()) {
      pending.clear();
      pendingFrom = 0;
    }
    return true;
  }

  void askForTurn() {
    if (turnAsked) return;
    turnAsked = true;
    asio::post(executor, [self = shared_from_this()] { self->nextTurn(); });
  }

  // A new turn of the loop: the body that waited, then the piece libcurl held.
  void nextTurn() {
    turnAsked = false;
    beginTurn();
    if (transferEnded) return;  // the exchange takes what is left itself
    takePending();
    if (bodyFailure) return loop.stop(*handle, CURLE_WRITE_ERROR);
    if (hasPending()) return askForTurn();
    if (paused) {
      paused = false;
      loop.resume(*handle);  // may hand over the held piece at once
    }
  }

  static Error caughtError();
};

// libcurl's and libc's texts as part of a message: trimmed, and "SSL ..." stays as written.
std::string clauseOf(std::string_view text) {
  return lowerFirst(trimWhitespace(text), LeadingAbbreviation::kept);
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
    return "connect to " + target + via + ": timed out after " + durationText(state.limits->connect);
  if (state.handshakeTimedOut) {
    return "TLS handshake with " + target + via + ": timed out after " +
           durationText(state.limits->tlsHandshake);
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
      if (osError != 0) return "connect to " + where + ": " + systemErrorText(int(osError));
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

// What a sink threw, as a failure: no exception may unwind through libcurl.
Error ExchangeState::caughtError() {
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
    const std::string_view token = trimWhitespace(encodings.substr(0, comma));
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
  if (!state.deliver) {
    // Read to its end and dropped, but for the start of an error response's body.
    if (state.headersComplete) {
      std::string& kept = state.response.errorBody;
      const std::size_t room = keptErrorBody - std::min(keptErrorBody, kept.size());
      if (piece.size() > room) state.response.errorBodyCut = true;
      kept.append(piece.substr(0, room));
    }
    return piece.size();
  }
  if (state.bodyFailure) return 0;
  if (state.unknownCoding) {
    state.bodyFailure =
        Error{ErrorKind::broker, "unsupported Content-Encoding " + quoteText(state.contentEncoding)};
    return 0;
  }
  // This turn's share is taken, or earlier bytes still wait: libcurl holds this piece for later.
  if (state.hasPending() || state.turnOver()) {
    state.paused = true;
    state.askForTurn();
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t used = state.take(piece);
  while (used < piece.size() && !state.bodyFailure && !state.turnOver())
    used += state.take(piece.substr(used));
  if (state.bodyFailure) return 0;
  if (used < piece.size()) state.pending.assign(piece.substr(used));
  if (state.hasPending() || state.turnOver()) state.askForTurn();
  return piece.size();
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* opaque) {
  auto& state = *static_cast<ExchangeState*>(opaque);
  ExchangeResponse& response = state.response;
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // Each status line starts a response of its own: interim ones (1xx) are superseded.
    response = {};
    state.contentEncoding.clear();
    state.headersComplete = false;
    state.deliver = false;
    state.unknownCoding = false;
    state.gzip.reset();
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), response.status);
    if (error != std::errc{}) response.status = 0;
    response.reason = trimWhitespace(rest.substr(static_cast<std::size_t>(end - rest.data())));
  } else if (state.headersComplete) {
    // Trailer fields after the body change nothing.
  } else if (trimWhitespace(line).empty()) {
    state.headersComplete = response.status >= 200;
    // Only a final 2xx response's body is wanted; the status is known before any of it is taken.
    state.deliver = state.headersComplete && response.status < 300 && state.request->body != nullptr;
    // The coding is decided once, here, not for every piece of the body.
    const BodyCoding coding = state.deliver ? codingOf(state.contentEncoding) : BodyCoding::plain;
    state.unknownCoding = coding == BodyCoding::unsupported;
    if (coding == BodyCoding::gzip) {
      try {
        state.gzip.emplace();
      } catch (...) {
        state.bodyFailure = ExchangeState::caughtError();
        return 0;
      }
    }
  } else if (startsWithNoCase(line, "location:")) {
    if (response.location.empty()) response.location = trimWhitespace(line.substr(9));
  } else if (startsWithNoCase(line, "content-encoding:")) {
    if (!state.contentEncoding.empty()) state.contentEncoding += ", ";
    state.contentEncoding += trimWhitespace(line.substr(17));
  }
  return size * count;
}

// The phases' limits: a connect that takes too long, or a TLS handshake that stalls, stops the
// transfer. Looked at when the phase's time is up, and again when the TCP connection comes up.
void watchPhases(const std::shared_ptr<ExchangeState>& shared, std::chrono::steady_clock::time_point at) {
  shared->phaseTimer.expires_at(at);
  shared->phaseTimer.async_wait([weak = std::weak_ptr<ExchangeState>(shared)](const ErrorCode& ec) {
    const auto state = weak.lock();
    if (ec || !state || state->transferEnded || state->handshakeDone) return;
    const auto now = std::chrono::steady_clock::now();
    if (!state->connectedAt) {
      const auto due = state->start + state->limits->connect;
      if (now < due) return watchPhases(state, due);
      state->connectTimedOut = true;
    } else {
      const auto due = *state->connectedAt + state->limits->tlsHandshake;
      if (now < due) return watchPhases(state, due);
      state->handshakeTimedOut = true;
    }
    state->loop.stop(*state->handle, CURLE_OPERATION_TIMEDOUT);
  });
}

// A broker that has not begun its final response by `at` is given up, so another address can be
// asked in the time left.
void watchHead(const std::shared_ptr<ExchangeState>& shared, std::chrono::steady_clock::time_point at) {
  shared->headTimer.expires_at(at);
  shared->headTimer.async_wait([weak = std::weak_ptr<ExchangeState>(shared)](const ErrorCode& ec) {
    const auto state = weak.lock();
    if (ec || !state || state->transferEnded || state->headersComplete) return;
    state->headTimedOut = true;
    state->loop.stop(*state->handle, CURLE_OPERATION_TIMEDOUT);
  });
}

// Asked by libcurl whenever it runs the transfer: how far the connection has come.
int onProgress(void* opaque, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<ExchangeState*>(opaque);
  if (state.handshakeDone) return 0;
  curl_off_t pretransfer = 0;  // set once the request is about to go out, also on a reused connection
  curl_easy_getinfo(state.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer > 0) {
    state.handshakeDone = true;
    return 0;
  }
  // libcurl reports its connect time only once TLS is done too; a local port shows the TCP
  // connection is up.
  long localPort = 0;
  curl_easy_getinfo(state.curl, CURLINFO_LOCAL_PORT, &localPort);
  if (localPort <= 0) return 0;
  if (!state.request->https) {
    state.handshakeDone = true;
    return 0;
  }
  if (!state.connectedAt) {
    state.connectedAt = std::chrono::steady_clock::now();
    watchPhases(state.shared_from_this(), *state.connectedAt + state.limits->tlsHandshake);
  }
  return 0;
}

}  // namespace

void HeaderList::add(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (grown == nullptr) return;
  static_cast<void>(list_.release());
  list_.reset(grown);
}

namespace {

// The peer never came to a response: nothing it could have said was lost, so another address may be
// asked instead. A proxy's failures are not the broker's.
bool neverResponded(CURLcode code, const ExchangeState& state) {
  if (state.connectTimedOut || state.handshakeTimedOut) return true;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

// How an exchange ended, from libcurl's result and what its callbacks filled in.
Expected<ExchangeResponse> outcome(CURLcode code, EasyHandle& handle, ExchangeState& state) {
  const ExchangeRequest& request = *state.request;
  CURL* curl = handle.get();
  // The handle outlives the exchange: nothing may point into it afterwards, and the next fetch on
  // it has a deadline of its own or none.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
  if (request.deadline != nullptr) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  // A transfer stopped before its end has had its connection closed, never kept: the broker sees
  // it closed, not a response left half read.
  if (state.cancelled) return cancelledError(request.shownUrl);
  if (state.headTimedOut) {
    Error silent = operationError("Get", request.shownUrl,
                                  "no response in " + durationText(*request.deadline->respondWithin));
    silent.kind = ErrorKind::unreachable;
    return silent;
  }
  // libcurl's connect limit times out with the same code, but before the deadline.
  if (code == CURLE_OPERATION_TIMEDOUT && request.deadline != nullptr &&
      std::chrono::steady_clock::now() >= request.deadline->at) {
    return deadlineError(request.shownUrl, request.deadline->cause);
  }
  const bool redirect = state.headersComplete && isRedirect(state.response.status, state.response.location);
  if (code == CURLE_OK && state.gzip) {
    if (auto inflated = state.gzip->finish(); !inflated) state.bodyFailure = inflated.error();
  }
  if (state.bodyFailure) return std::move(*state.bodyFailure);
  // A redirect response is followed whatever became of its body.
  if (code != CURLE_OK && !redirect) {
    std::string cause = describe(code, state, request, handle.errorBuffer());
    if (state.headersComplete) return Error{ErrorKind::broker, std::move(cause)};
    Error failed = operationError("Get", request.shownUrl, cause);
    if (neverResponded(code, state)) failed.kind = ErrorKind::unreachable;
    return failed;
  }
  return std::move(state.response);
}

}  // namespace

namespace {

// libcurl's transfer as an operation of the calling coroutine, stopped at once by its cancellation.
template <class Token>
auto runTransfer(const std::shared_ptr<ExchangeState>& state, Token&& token) {
  return asio::async_initiate<Token, void(CURLcode)>(
      [state](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<ExchangeState>(state)](asio::cancellation_type type) {
            const auto cancelled = weak.lock();
            if (!cancelled || cancelled->transferEnded) return;
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
            cancelled->cancelled = true;
            cancelled->loop.stop(*cancelled->handle, CURLE_ABORTED_BY_CALLBACK);
          });
        }
        state->loop.start(*state->handle, [state, handler = std::move(handler)](CURLcode code) mutable {
          state->transferEnded = true;
          std::move(handler)(code);
        });
      },
      token);
}

}  // namespace

asio::awaitable<Expected<ExchangeResponse>> exchange(EasyHandle& handle, const ExchangeRequest& request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<ExchangeState>(executor, handle, request);
  ExchangeState& state = *shared;
  state.start = std::chrono::steady_clock::now();
  if (!request.connectTo.empty()) {
    state.connectTo.add(request.connectTo);
    // Without it the request would go wherever the URL's name leads.
    if (state.connectTo.get() == nullptr) co_return operationError("Get", request.shownUrl, "out of memory");
  }
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers ? request.headers->get() : nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, state.connectTo.get());
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  if (request.deadline != nullptr) {
    // libcurl's own timer ends the transfer to the millisecond. Rounded up, so the deadline itself
    // is never cut short, and never 0 (no limit).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.deadline->at - state.start);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
  }
  handle.errorBuffer()[0] = '\0';
  watchPhases(shared, state.start + state.limits->connect);
  if (request.deadline != nullptr && request.deadline->respondWithin)
    watchHead(shared, state.start + *request.deadline->respondWithin);
  const CURLcode code = co_await runTransfer(shared, asio::use_awaitable);
  // The end of a body that came faster than it was taken, a turn's share at a time.
  while (code == CURLE_OK && !state.bodyFailure && state.hasPending()) {
    state.beginTurn();
    if (!state.takePending() || !state.hasPending()) break;
    co_await asio::post(executor, asio::use_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      state.cancelled = true;
      break;
    }
  }
  state.phaseTimer.cancel();
  state.headTimer.cancel();
  co_return outcome(code, handle, state);
}

}  // namespace quenlor::broker
