#include "http/connection.hpp"

#include <ostream>  // Boost 1.81's string_view header uses std::ostream without including it

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cassert>
#include <exception>
#include <utility>

#include "base/ascii_case.hpp"
#include "base/system_error_text.hpp"
#include "http/router.hpp"
#include "http/server_core.hpp"
#include "http/socket.hpp"

namespace quenlor::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A request head beyond this is refused with 431; its read buffer never holds more.
constexpr std::uint32_t maxHeadBytes = 1 << 20;

// A head's read buffer up to this counts against no budget: a collector's head fits, and asking for
// nothing keeps a usual request off the registry's lock. The connection bound bounds their sum.
constexpr std::size_t freeHeadBytes = 4 << 10;

// A read buffer grown by an unusually large head or body is given back once that is done.
constexpr std::size_t keptReadBufferSize = 64 << 10;

// Operations the connection awaits report their errors as values.
constexpr auto awaited = asio::as_tuple(asio::use_awaitable);

// A client that pipelined a request while its response is made is polled this often for a close.
constexpr std::chrono::milliseconds pipelinedPeerPoll{100};

void respondPlain(ConnectionResponse& response, unsigned status, std::string_view body) {
  response.setStatus(status);
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.write(body);
}

void redirect(ConnectionResponse& response, const Request& request, std::string_view cleaned) {
  std::string location = escapePath(cleaned);
  if (!request.query.empty()) {
    location += '?';
    location += request.query;
  }
  const bool get = request.method == "GET";
  response.setHeader("Location", location);
  if (get || request.method == "HEAD") response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setStatus(301);
  if (get) response.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
}

const HeaderFields* extraHeadersOf(const std::shared_ptr<const ListenerPolicy>& policy) {
  return policy ? &policy->extraHeaders() : nullptr;
}

}  // namespace

Connection::Connection(ServerCore& core, tcp::socket socket, const ClientAddress& client)
    : core_(core),
      client_(client),
      stream_(std::move(socket)),
      timer_(stream_.socket().get_executor()),
      buffer_(maxHeadBytes) {}

Connection::~Connection() = default;

void Connection::start(ConnectionRegistry::Handle handle) {
  registryEntry_.registry = &core_.registry;
  registryEntry_.handle = handle;
  asio::co_spawn(stream_.socket().get_executor(), serve(shared_from_this()),
                 asio::bind_cancellation_slot(stop_.slot(), asio::detached));
}

void Connection::stop() {
  asio::post(stream_.socket().get_executor(), [self = shared_from_this()] { self->expire(); });
}

void Connection::expire() {
  stop_.emit(asio::cancellation_type::terminal);
  // A handler still writing a part of its response meets a shut socket.
  stream_.abort();
}

bool Connection::stopped() const {
  return (cancellation_.cancelled() & asio::cancellation_type::terminal) != asio::cancellation_type::none;
}

// --- the connection's life ---------------------------------------------------------------------------

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  // Cancellation comes as errors of the operations awaited, never as exceptions; a deadline in a
  // password check's wait is a partial one (see signIn).
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
  cancellation_ = co_await asio::this_coro::cancellation_state;
  requestStart_ = Clock::now();
  Outcome outcome = Outcome::nextRequest;
  std::shared_ptr<const ListenerPolicy> policy = core_.currentPolicy();
  if (auto context = policy ? policy->tls() : nullptr) {
    enter(Phase::handshake);
    outcome = co_await handshake(std::move(policy), std::move(context));
  } else {
    enter(Phase::head);
  }
  while (outcome == Outcome::nextRequest) {
    // A connection that has sent nothing yet holds no read buffer, and waits here, in this frame
    // alone: ten thousand silent ones cost their sockets, not their buffers or a request's frame.
    if (buffer_.capacity() == 0 && !stream_.secure()) {
      armDeadline();
      const auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, awaited);
      if (ec || stopped()) {
        outcome = Outcome::end;
        break;
      }
    }
    outcome = co_await serveRequest();
    // A pipelined request's bytes are in already: the loop's other connections get a turn first.
    if (outcome == Outcome::nextRequest && buffer_.size() > 0) {
      co_await asio::post(stream_.socket().get_executor(), asio::use_awaitable);
      if (stopped()) outcome = Outcome::end;
    }
  }
  co_await close(outcome);
  // A pending wait holds the connection: let it go now, so the socket closes now.
  deadline_ = Clock::time_point::max();
  timer_.cancel();
  static_cast<void>(self);
}

asio::awaitable<void> Connection::close(Outcome how) {
  if (how == Outcome::reset) stream_.closeWithReset();
  if (how != Outcome::closeGently || stopped()) co_return;
  if (phase_ != Phase::closing) on(PhaseEvent::closeBegins);
  if (stream_.closeNotifyDue()) {
    armDeadline();
    co_await stream_.asyncCloseNotify(awaited);
  }
  stream_.finishClose();
}

// --- phases and deadlines --------------------------------------------------------------------------

bool Connection::enter(Phase next, bool anew) {
  const bool wasEvictable = ruleOf(phase_).evictable;
  const PhaseRule rule = ruleOf(next);
  if (headCharge_ != 0 && next != Phase::head) {
    core_.registry.releaseHead(*registryEntry_.handle);
    headCharge_ = 0;
  }
  phase_ = next;
  deadline_ = deadlineOf(rule.deadline, Clock::now(), requestStart_, core_.limits);
  if (rule.evictable == wasEvictable && !anew) return true;
  // Every way into handling has read a whole request (or refused one).
  return core_.registry.setEvictable(*registryEntry_.handle, rule.evictable, anew, next == Phase::handling);
}

bool Connection::on(PhaseEvent event) {
  const std::optional<PhaseStep> step = stepOf(phase_, event);
  assert(step && "an event the phase table does not allow here");
  if (!step) return false;
  if (step->restartsRequestClock) requestStart_ = Clock::now();
  return enter(step->next, step->waitsAnew);
}

void Connection::armDeadline() {
  if (deadline_ == Clock::time_point::max() || timerAt_ <= deadline_) return;
  // A later wait still pending ends as cancelled.
  timerAt_ = deadline_;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (ec == asio::error::operation_aborted) return;  // armed earlier since, or the connection ended
    self->timerAt_ = Clock::time_point::max();
    self->deadlineCheck();
  });
}

void Connection::deadlineCheck() {
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return armDeadline();
  deadline_ = Clock::time_point::max();
  // A password check still waiting for a thread is dropped unrun; one under way is waited for (the
  // costs the web configuration accepts bound it).
  if (ruleOf(phase_).atDeadline == AtDeadline::retryLater)
    return stop_.emit(asio::cancellation_type::partial);
  expire();
}

// --- TLS -------------------------------------------------------------------------------------------

// A TLS connection: plain HTTP sent to it is told so; a handshake that fails ends this connection
// alone, with one line; one that a deadline cut ends without one.
asio::awaitable<Connection::Outcome> Connection::handshake(std::shared_ptr<const ListenerPolicy> policy,
                                                           std::shared_ptr<asio::ssl::context> context) {
  armDeadline();
  const auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, awaited);
  if (ec || stopped()) co_return Outcome::end;
  const int first = stream_.peekFirstByte();
  if (first < 0) co_return Outcome::end;  // gone before a byte, as port probes do: nothing to tell
  // A handshake record starts with 0x16, a request line with its method's letters; anything else
  // goes to the handshake, to fail there.
  if (isAsciiLetter(first)) {
    policy_ = std::move(policy);
    co_return co_await refuse(400, "Client sent an HTTP request to an HTTPS server.\n");
  }
  // Taken now: a peer that resets the handshake leaves no address to ask for afterwards.
  std::string peer = peerText(stream_.fd());
  try {
    stream_.beginTls(context);
  } catch (const std::exception& failure) {
    core_.logClient(ClientLine::tlsHandshakeError,
                    "http: TLS handshake error from " + peer + ": " + failure.what());
    co_return Outcome::end;
  }
  tlsContext_ = std::move(context);
  const auto [handshakeError] = co_await stream_.asyncHandshake(awaited);
  if (handshakeError) {
    stream_.markBroken();
    if (!stopped()) {
      core_.logClient(ClientLine::tlsHandshakeError,
                      "http: TLS handshake error from " + peer + ": " + systemErrorText(handshakeError));
    }
    co_return Outcome::end;
  }
  if (stopped()) co_return Outcome::end;
  on(PhaseEvent::handshakeDone);
  co_return Outcome::nextRequest;
}

// --- reading a request -----------------------------------------------------------------------------

// A password check costs a hash made to be slow: it runs off the loop, a few at once, with a few
// more waiting, shared among client addresses; beyond those, for one that gave its place to another
// address's check, and for one whose deadline passes before a thread takes it, the client is told
// to come back. A check whose client has left is not run.
template <class Token>
auto Connection::signIn(Token&& token) {
  return asio::async_initiate<Token, void(SignedIn)>(
      [this](auto handler) {
        using Told = decltype(handler);
        auto held = std::make_shared<std::optional<Told>>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(**held);
        // Told once, on the loop, and never on the stack of the slot's own handler.
        auto tell = [held, loop = stream_.socket().get_executor()](SignedIn verdict) {
          asio::post(loop, [held, verdict = std::move(verdict)]() mutable {
            if (!*held) return;
            Told then = std::move(**held);
            held->reset();
            std::move(then)(std::move(verdict));
          });
        };
        const Clock::time_point deadline = deadline_;
        const auto ticket = core_.signIn.queue(
            [self = shared_from_this(), deadline, tell] {
              SignedIn verdict;
              verdict.late = Clock::now() >= deadline;
              verdict.gone = !verdict.late && self->stream_.clientGone();
              if (!verdict.late && !verdict.gone) verdict.refusal = self->policy_->authorize(self->request_);
              tell(std::move(verdict));
            },
            client_,
            [tell] {
              tell(SignedIn{true, false, std::nullopt});
            });
        if (!ticket) return tell(SignedIn{true, false, std::nullopt});
        if (slot.is_connected()) {
          slot.assign([this, tell, ticket = *ticket](asio::cancellation_type) {
            if (core_.signIn.withdraw(ticket)) tell(SignedIn{true, false, std::nullopt});
          });
        }
      },
      token);
}

asio::awaitable<Connection::Outcome> Connection::serveRequest() {
  parser_.emplace(request_);
  parser_->header_limit(maxHeadBytes);
  parser_->body_limit(boost::none);  // bodies are bounded as they are read
  request_.secure = stream_.secure();
  for (;;) {
    if (const auto ec = feed(*parser_, buffer_, &RequestParser::is_header_done)) {
      if (const auto refusal = headRefusal(ec, buffer_))
        co_return co_await refuse(refusal->status, refusal->body);
      co_return Outcome::closeGently;
    }
    if (parser_->is_header_done()) break;
    // The buffer takes no more than a head may hold: full, it holds a head too large.
    if (buffer_.size() >= maxHeadBytes)
      co_return co_await refuse(431, "431 Request Header Fields Too Large\n");
    armDeadline();
    const std::optional<asio::mutable_buffer> space = readSpace();
    if (!space) co_return co_await refuse(431, "431 Request Header Fields Too Large\n");
    const auto [ec, n] = co_await stream_.asyncReadSome(*space, awaited);
    if (!tookIn(ec, n)) co_return Outcome::end;
  }
  // A head that needed a large buffer does not keep it while its request is handled.
  if (buffer_.capacity() > keptReadBufferSize && buffer_.size() <= keptReadBufferSize)
    buffer_.shrink_to_fit();
  policy_ = core_.currentPolicy();
  if (request_.version == 11 && !parser_->hasHost()) {
    co_return co_await refuse(400, "400 Bad Request: missing required Host header\n");
  }
  // The path and query a handler sees, from the target the parser filled in.
  request_.query.clear();
  request_.hasQuery = false;
  request_.path.clear();
  if (request_.target == "*") {
    form_ = TargetForm::asterisk;
  } else if (auto parts = splitTarget(request_.target);
             !parts || !percentDecode(parts->path, request_.path)) {
    form_ = TargetForm::unusable;
  } else {
    form_ = TargetForm::path;
    request_.query.assign(parts->query);
    request_.hasQuery = parts->hasQuery;
  }
  response().begin(
      ResponseContext{request_.version, parser_->method() == bhttp::verb::head, parser_->keep_alive()},
      extraHeadersOf(policy_));
  // TLS settings changed since this session began (a client certificate now required, say): the
  // session ends with this response, and the client's next connection meets the new settings.
  if (tlsContext_ && (!policy_ || policy_->tls() != tlsContext_)) response().closeAfter();

  std::optional<Refusal> refusal;
  if (auto limited = policy_ ? policy_->limitRate(client_) : std::nullopt) {
    refusal = std::move(limited);
  } else if (policy_ && policy_->slowToAuthorize(request_)) {
    on(PhaseEvent::needsSignIn);
    armDeadline();
    SignedIn verdict = co_await signIn(asio::use_awaitable);
    if (stopped()) co_return Outcome::end;
    if (verdict.gone) co_return Outcome::closeGently;
    if (verdict.late) co_return co_await retryLater();
    refusal = std::move(verdict.refusal);
  } else if (policy_) {
    refusal = policy_->authorize(request_);
  }

  if (!parser_->is_done()) {
    // The body of a request that is not authorized is not worth reading.
    if (refusal) {
      response().closeAfter();
    } else if (const Outcome read = co_await readBody(); read != Outcome::nextRequest) {
      co_return read;
    }
  }
  if (!on(PhaseEvent::responding)) co_return Outcome::end;  // evicted while its request came in
  const RouteTable::Route* route = routeOrRespond(std::move(refusal));
  if (route != nullptr && route->asyncHandler) co_return co_await runAsync(route->asyncHandler);
  if (route != nullptr) {
    try {
      route->handler(response(), request_);
    } catch (const std::exception& failure) {
      // A handler that throws loses its connection, not the process.
      core_.log(std::string("http: panic serving connection: ") + failure.what());
      co_return Outcome::closeGently;
    }
  }
  // As finishResponse does, without a frame of its own on the usual path.
  const bool again = response().finish();
  if (const std::size_t left = sendNow(); left != 0 && !co_await sendRest(left)) co_return Outcome::end;
  co_return afterResponse(again);
}

// Where the next read goes; none when a head would outgrow what it may hold.
std::optional<asio::mutable_buffer> Connection::readSpace() {
  std::size_t want = beast::read_size(buffer_, 65536);
  const std::size_t held = buffer_.size();
  if (phase_ == Phase::head && want > buffer_.capacity() - held) {
    // A head's first few kilobytes are free: the buffer fills them before it grows past them, so a
    // head that fits them is never charged, however small the pieces it comes in.
    if (held < freeHeadBytes && buffer_.capacity() <= freeHeadBytes) {
      buffer_.reserve(freeHeadBytes);
      want = freeHeadBytes - held;
    } else {
      // Past them it grows only within the shared budget, as the flat buffer does, to twice what it
      // holds, never past the most a head may hold.
      const std::size_t grown = std::min<std::size_t>(maxHeadBytes, std::max(2 * held, held + want));
      if (!growHeadBuffer(grown)) return std::nullopt;
    }
  }
  return buffer_.prepare(want);
}

// A read's bytes are in; false when it failed, as then nobody is left to respond to.
bool Connection::tookIn(const ErrorCode& ec, std::size_t bytes) {
  if (ec) {
    if (ec != asio::error::eof) stream_.markBroken();
    return false;
  }
  if (stopped()) return false;
  buffer_.commit(bytes);
  // The idle wait is over; the request now has its own time, from its first byte.
  if (phase_ == Phase::idle && bytes > 0) on(PhaseEvent::headBegins);
  return true;
}

// See ConnectionRegistry::chargeHead.
bool Connection::growHeadBuffer(std::size_t bytes) {
  ConnectionRegistry::HeadRoom room = core_.registry.chargeHead(*registryEntry_.handle, bytes);
  for (const auto& other : room.evicted) other->stop();
  if (room.granted) headCharge_ = bytes;
  return room.granted;
}

// The body is read to keep the stream in step and thrown away, within the request's time.
asio::awaitable<Connection::Outcome> Connection::readBody() {
  if (const auto length = parser_->content_length(); length && *length > maxBodyBytes) {
    co_return co_await refuse(413, "413 Payload Too Large\n");
  }
  on(PhaseEvent::needsBody);
  if (request_.version == 11 && parser_->expectsContinue()) {
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    armDeadline();
    const auto [ec, n] = co_await stream_.asyncWrite(asio::buffer(interim), awaited);
    if (ec) stream_.markBroken();
    if (ec || stopped()) co_return Outcome::end;
  }
  for (;;) {
    if (const auto ec = feed(*parser_, buffer_, &RequestParser::is_done)) {
      if (ec == bhttp::error::body_limit) co_return co_await refuse(413, "413 Payload Too Large\n");
      if (isHttpError(ec) && ec != bhttp::error::partial_message)
        co_return co_await refuse(400, "400 Bad Request\n");
      co_return Outcome::closeGently;
    }
    if (parser_->is_done()) co_return Outcome::nextRequest;
    // What the parser could not take is a chunk-size line or a trailer without its end: bounded like
    // one field line of the head.
    if (buffer_.size() >= maxFieldLineBytes) {
      if (startsWithLastChunk(buffer_))
        co_return co_await refuse(431, "431 Request Header Fields Too Large\n");
      co_return co_await refuse(400, "400 Bad Request\n");
    }
    armDeadline();
    const std::optional<asio::mutable_buffer> space = readSpace();
    if (!space) co_return Outcome::end;  // only a head is bounded so
    const auto [ec, n] = co_await stream_.asyncReadSome(*space, awaited);
    if (!tookIn(ec, n)) co_return Outcome::end;
  }
}

// --- responding --------------------------------------------------------------------------------------

ConnectionResponse& Connection::response() {
  if (!response_) response_ = std::make_unique<ConnectionResponse>(static_cast<ResponseSink&>(*this));
  return *response_;
}

// Responds to a request no handler takes (a refusal, CONNECT, `*`, an unusable target, an unclean
// path, no route); else the request's route.
const RouteTable::Route* Connection::routeOrRespond(std::optional<Refusal> refusal) {
  ConnectionResponse& out = response();
  const bhttp::verb method = parser_->method();
  if (refusal) {
    out.setStatus(refusal->status);
    for (const auto& [name, value] : refusal->headers) out.setHeader(name, value);
    if (!refusal->body.empty()) out.write(refusal->body);
    return nullptr;
  }
  if (method == bhttp::verb::connect) {
    // No tunnels here; whatever the client sends next is not HTTP.
    out.closeAfter();
    respondPlain(out, 400, "400 Bad Request\n");
    return nullptr;
  }
  if (form_ == TargetForm::asterisk) {
    if (method != bhttp::verb::options) respondPlain(out, 400, "400 Bad Request\n");
    return nullptr;
  }
  if (form_ == TargetForm::unusable) {
    respondPlain(out, 400, "400 Bad Request\n");
    return nullptr;
  }
  const std::string cleaned = cleanPath(request_.path);
  if (cleaned != request_.path) {
    redirect(out, request_, cleaned);
    return nullptr;
  }
  const RouteTable::Route* route = core_.routes.find(cleaned);
  if (route == nullptr) respondPlain(out, 404, "404 page not found\n");
  return route;
}

// The handler works while the connection watches its client; whichever ends first, the other is
// cancelled and waited for. A client that leaves cancels the handler through its slot.
asio::awaitable<Connection::Outcome> Connection::runAsync(const AsyncHandler& handler) {
  using namespace asio::experimental::awaitable_operators;
  bool threw = false;
  co_await (handled(handler, threw) || clientLeaves());
  if (threw) co_return Outcome::closeGently;
  co_return co_await finishResponse();
}

asio::awaitable<void> Connection::handled(const AsyncHandler& handler, bool& threw) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &handler, &threw](auto completion) { startHandler(handler, threw, std::move(completion)); },
      asio::use_awaitable);
}

template <class Completion>
void Connection::startHandler(const AsyncHandler& handler, bool& threw, Completion completion) {
  auto slot = asio::get_associated_cancellation_slot(completion);
  auto held = std::make_shared<std::optional<Completion>>(std::move(completion));
  if (slot.is_connected()) {
    slot.assign([this](asio::cancellation_type) {
      if (auto then = std::exchange(clientGoneThen_, nullptr)) then();
    });
  }
  // Whichever comes first ends the request: the handler's word that it is done, or its throwing.
  // The connection goes on from the loop, not from the handler's stack.
  auto done = [self = shared_from_this(), held] {
    if (!*held) return;
    self->clientGoneThen_ = nullptr;
    asio::post(self->stream_.socket().get_executor(), std::move(**held));
    held->reset();
  };
  try {
    handler(response(), request_, stream_.socket().get_executor(), done);
  } catch (const std::exception& failure) {
    if (!*held) return;
    core_.log(std::string("http: panic serving connection: ") + failure.what());
    threw = true;
    done();
  }
}

// The socket turns readable when the client closes or sends more. A close ends the watch at once;
// bytes it pipelined stay unread, and from then on the socket is polled every so often, since it
// stays readable for as long as they wait.
asio::awaitable<void> Connection::clientLeaves() {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, awaited);
  if (ec || stream_.clientGone()) co_return;
  asio::steady_timer poll(stream_.socket().get_executor());
  for (;;) {
    poll.expires_after(pipelinedPeerPoll);
    const auto [timerError] = co_await poll.async_wait(awaited);
    if (timerError || stream_.clientGone()) co_return;
  }
}

void Connection::whenClientGone(std::function<void()> then) {
  clientGoneThen_ = std::move(then);
  // The watch may have seen the client leave before the handler asked: it hears on the loop.
  if (stream_.clientGone()) {
    asio::post(stream_.socket().get_executor(), [self = shared_from_this()] {
      if (auto told = std::exchange(self->clientGoneThen_, nullptr)) told();
    });
  }
}

bool Connection::send(iovec* pieces, int count) {
  for (int i = 0; i < count; ++i)
    gathered_.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  return true;
}

// What the loop has gathered of a response goes out. Most responses fit the socket's buffer and
// are written at once; what it does not take waits for it: the bytes left.
std::size_t Connection::sendNow() {
  const std::size_t sent = gathered_.empty() ? 0 : stream_.writeNow(asio::buffer(gathered_));
  if (sent < gathered_.size()) return gathered_.size() - sent;
  gathered_.clear();
  return 0;
}

// False when the rest could not be written; a failed write leaves no close_notify to send.
asio::awaitable<bool> Connection::sendRest(std::size_t left) {
  // The client takes the response slower than it comes: until it does, it may be closed to make room.
  on(PhaseEvent::writeWaits);
  armDeadline();
  const auto [ec, n] =
      co_await stream_.asyncWrite(asio::buffer(gathered_) + (gathered_.size() - left), awaited);
  on(PhaseEvent::written);
  gathered_.clear();
  if (ec) stream_.markBroken();
  co_return !ec;
}

// A part of a response goes out before the handler writes the next one, which it does on a later
// turn of the loop, so a long run of parts never deepens the stack.
void Connection::afterSent(std::function<void(bool sent)> next) {
  const std::size_t left = sendNow();
  if (left == 0) {
    asio::post(stream_.socket().get_executor(), [next = std::move(next)] { next(true); });
    return;
  }
  asio::co_spawn(stream_.socket().get_executor(), sendRest(left),
                 [self = shared_from_this(), next = std::move(next)](const std::exception_ptr& failure,
                                                                     bool sent) { next(!failure && sent); });
}

asio::awaitable<Connection::Outcome> Connection::finishResponse() {
  const bool again = response().finish();
  if (const std::size_t left = sendNow(); left != 0 && !co_await sendRest(left)) co_return Outcome::end;
  co_return afterResponse(again);
}

// What follows a response sent whole.
Connection::Outcome Connection::afterResponse(bool again) {
  // A response abandoned after part of it went out must not end like a whole one.
  if (response().abandoned() && response().started()) return Outcome::reset;
  if (!again) return Outcome::closeGently;
  if (buffer_.size() == 0 && buffer_.capacity() > keptReadBufferSize) buffer_.shrink_to_fit();
  // A pipelined request's time begins now, its bytes being in already; another one's with its first.
  if (!on(buffer_.size() > 0 ? PhaseEvent::nextHead : PhaseEvent::responseDone)) return Outcome::end;
  return Outcome::nextRequest;
}

asio::awaitable<Connection::Outcome> Connection::retryLater() {
  if (!on(PhaseEvent::responding)) co_return Outcome::end;
  if (!parser_->is_done()) response().closeAfter();
  response().setHeader("Retry-After", "1");
  respondPlain(response(), 429, "429 Too Many Requests\n");
  co_return co_await finishResponse();
}

// The response to a request that cannot be served, then the end of the connection.
asio::awaitable<Connection::Outcome> Connection::refuse(unsigned status, std::string_view body) {
  // Nothing more is read: what the buffer holds (a head too large, say) goes before the response does.
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  if (!on(PhaseEvent::responding)) co_return Outcome::end;
  ConnectionResponse& out = response();
  out.begin(ResponseContext{11, false, false}, extraHeadersOf(policy_ ? policy_ : core_.currentPolicy()));
  respondPlain(out, status, body);
  co_return co_await finishResponse();
}

}  // namespace quenlor::http
