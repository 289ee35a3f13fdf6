#include "http/connection.hpp"

#include <ostream>  // Boost 1.81's string_view header uses std::ostream without including it

#include <algorithm>
#include <boost/asio/post.hpp>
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
  asio::post(stream_.socket().get_executor(), [self = shared_from_this()] {
    self->requestStart_ = Clock::now();
    if (auto policy = self->core_.currentPolicy()) {
      if (auto context = policy->tls()) {
        self->enter(Phase::handshake);
        self->detectTls(std::move(policy), std::move(context));
        return;
      }
    }
    self->enter(Phase::head);
    self->readHead();
  });
}

void Connection::stop() {
  asio::post(stream_.socket().get_executor(), [self = shared_from_this()] { self->expire(); });
}

void Connection::expire() {
  if (ended_) return;
  expired_ = true;
  stream_.abort();
  // Nothing waits on the socket while a password check waits for a thread: taken back, it ends here.
  if (phase_ == Phase::signIn && core_.signIn.withdraw(signInTicket_)) end();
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

void Connection::awaitWithDeadline() {
  if (deadline_ == Clock::time_point::max()) return;
  if (timerPending_ && timerAt_ <= deadline_) return;  // the pending wait fires first and checks again
  timerAt_ = deadline_;
  timerPending_ = true;
  const std::uint64_t round = ++timerRound_;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this(), round](const ErrorCode& ec) {
    if (round != self->timerRound_) return;  // superseded by an earlier deadline
    self->timerPending_ = false;
    if (ec || self->ended_ || self->deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= self->deadline_) return self->deadlinePassed();
    self->awaitWithDeadline();
  });
}

void Connection::deadlinePassed() {
  if (ruleOf(phase_).atDeadline == AtDeadline::retryLater) {
    // A check still waiting for a thread is dropped unrun; one under way is waited for (the costs
    // the web configuration accepts bound it).
    if (core_.signIn.withdraw(signInTicket_)) return retryLater();
    deadline_ = Clock::time_point::max();
    return;
  }
  expire();
}

// --- TLS -------------------------------------------------------------------------------------------

// A TLS connection: plain HTTP sent to it is told so; a handshake that fails ends this connection
// alone, with one line; one that a deadline cut ends without one.
void Connection::detectTls(std::shared_ptr<const ListenerPolicy> policy,
                           std::shared_ptr<asio::ssl::context> context) {
  awaitWithDeadline();
  stream_.socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this(), policy = std::move(policy),
                               context = std::move(context)](const ErrorCode& ec) mutable {
        if (ec) return self->end();
        const int first = self->stream_.peekFirstByte();
        if (first < 0) return self->end();  // gone before a byte, as port probes do: nothing to tell
        // A handshake record starts with 0x16, a request line with its method's letters; anything
        // else goes to the handshake, to fail there.
        if (isAsciiLetter(first)) {
          self->policy_ = std::move(policy);
          return self->refuse(400, "Client sent an HTTP request to an HTTPS server.\n");
        }
        // Taken now: a peer that resets the handshake leaves no address to ask for afterwards.
        std::string peer = peerText(self->stream_.fd());
        try {
          self->stream_.beginTls(context);
        } catch (const std::exception& failure) {
          self->core_.logClient(ClientLine::tlsHandshakeError,
                                "http: TLS handshake error from " + peer + ": " + failure.what());
          return self->end();
        }
        self->tlsContext_ = std::move(context);
        self->stream_.asyncHandshake([self, peer = std::move(peer)](const ErrorCode& handshakeError) {
          if (handshakeError) {
            self->stream_.markBroken();
            if (!self->expired_) {
              const std::string why = systemErrorText(handshakeError);
              self->core_.logClient(ClientLine::tlsHandshakeError,
                                    "http: TLS handshake error from " + peer + ": " + why);
            }
            return self->end();
          }
          self->on(PhaseEvent::handshakeDone);
          self->readHead();
        });
      });
}

// --- reading a request -----------------------------------------------------------------------------

void Connection::readHead() {
  parser_.emplace(request_);
  parser_->header_limit(maxHeadBytes);
  parser_->body_limit(boost::none);  // bodies are bounded as they are read
  request_.secure = stream_.secure();
  parseHead();
}

void Connection::parseHead() {
  if (const auto ec = feed(*parser_, buffer_, &RequestParser::is_header_done)) {
    if (const auto refusal = headRefusal(ec, buffer_)) return refuse(refusal->status, refusal->body);
    return closeGently();
  }
  if (parser_->is_header_done()) return headDone();
  // The buffer takes no more than a head may hold: full, it holds a head too large.
  if (buffer_.size() >= maxHeadBytes) return refuse(431, "431 Request Header Fields Too Large\n");
  readMore(&Connection::parseHead);
}

// A connection that has sent nothing yet holds no read buffer: ten thousand silent ones cost their
// sockets, not their buffers.
void Connection::readMore(Step next) {
  awaitWithDeadline();
  if (buffer_.capacity() == 0 && !stream_.secure()) {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), next](const ErrorCode& ec) {
                                  if (ec) return self->end();
                                  self->readSome(next);
                                });
    return;
  }
  readSome(next);
}

void Connection::readSome(Step next) {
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
      if (!growHeadBuffer(grown)) return refuse(431, "431 Request Header Fields Too Large\n");
    }
  }
  const auto space = buffer_.prepare(want);
  stream_.asyncReadSome(space, [self = shared_from_this(), next](const ErrorCode& ec, std::size_t n) {
    if (ec) {
      if (ec != asio::error::eof) self->stream_.markBroken();
      // Whatever was cut short, the client is gone or was sent away: nobody to respond to.
      return self->end();
    }
    self->buffer_.commit(n);
    // The idle wait is over; the request now has its own time, from its first byte.
    if (self->phase_ == Phase::idle && n > 0) self->on(PhaseEvent::headBegins);
    ((*self).*next)();
  });
}

// See ConnectionRegistry::chargeHead.
bool Connection::growHeadBuffer(std::size_t bytes) {
  ConnectionRegistry::HeadRoom room = core_.registry.chargeHead(*registryEntry_.handle, bytes);
  for (const auto& other : room.evicted) other->stop();
  if (room.granted) headCharge_ = bytes;
  return room.granted;
}

void Connection::headDone() {
  // A head that needed a large buffer does not keep it while its request is handled.
  if (buffer_.capacity() > keptReadBufferSize && buffer_.size() <= keptReadBufferSize)
    buffer_.shrink_to_fit();
  policy_ = core_.currentPolicy();
  refusal_.reset();
  if (request_.version == 11 && !parser_->hasHost()) {
    return refuse(400, "400 Bad Request: missing required Host header\n");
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
  if (auto limited = policy_ ? policy_->limitRate(client_) : std::nullopt)
    return authorized(std::move(limited));
  if (policy_ && policy_->slowToAuthorize(request_)) return signIn();
  authorized(policy_ ? policy_->authorize(request_) : std::nullopt);
}

// A password check costs a hash made to be slow: it runs off the loop, a few at once, with a few
// more waiting, shared among client addresses; beyond those, for one that gave its place to another
// address's check, and for one whose deadline passes before a thread takes it, the client is told
// to come back. A check whose client has left is not run.
void Connection::signIn() {
  on(PhaseEvent::needsSignIn);
  const Clock::time_point deadline = deadline_;
  auto self = shared_from_this();
  const auto ticket = core_.signIn.queue(
      [self, deadline] {
        const bool late = Clock::now() >= deadline;
        const bool gone = !late && self->stream_.clientGone();
        std::optional<Refusal> refusal;
        if (!late && !gone) refusal = self->policy_->authorize(self->request_);
        asio::post(self->stream_.socket().get_executor(),
                   [self, late, gone, refusal = std::move(refusal)]() mutable {
                     self->signedIn(late, gone, std::move(refusal));
                   });
      },
      client_,
      [self] {
        asio::post(self->stream_.socket().get_executor(),
                   [self] { self->signedIn(true, false, std::nullopt); });
      });
  if (!ticket) return retryLater();
  signInTicket_ = *ticket;
  awaitWithDeadline();
}

void Connection::signedIn(bool late, bool gone, std::optional<Refusal> refusal) {
  if (expired_) return end();
  if (gone) return closeGently();
  if (late) return retryLater();
  authorized(std::move(refusal));
}

void Connection::retryLater() {
  if (!on(PhaseEvent::responding)) return end();
  if (!parser_->is_done()) response().closeAfter();
  response().setHeader("Retry-After", "1");
  respondPlain(response(), 429, "429 Too Many Requests\n");
  finishOnLoop();
}

void Connection::authorized(std::optional<Refusal> refusal) {
  refusal_ = std::move(refusal);
  if (parser_->is_done()) return dispatch();
  if (refusal_) {
    // The body of a request that is not authorized is not worth reading.
    response().closeAfter();
    return dispatch();
  }
  if (const auto length = parser_->content_length(); length && *length > maxBodyBytes) {
    return refuse(413, "413 Payload Too Large\n");
  }
  // The body is read to keep the stream in step and thrown away, within the request's time.
  on(PhaseEvent::needsBody);
  if (request_.version == 11 && parser_->expectsContinue()) return sendContinue();
  parseBody();
}

void Connection::sendContinue() {
  static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  awaitWithDeadline();
  stream_.asyncWrite(asio::buffer(interim), [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
    if (ec) {
      self->stream_.markBroken();
      return self->end();
    }
    self->parseBody();
  });
}

void Connection::parseBody() {
  if (const auto ec = feed(*parser_, buffer_, &RequestParser::is_done)) {
    if (ec == bhttp::error::body_limit) return refuse(413, "413 Payload Too Large\n");
    if (isHttpError(ec) && ec != bhttp::error::partial_message) return refuse(400, "400 Bad Request\n");
    return closeGently();
  }
  if (parser_->is_done()) return dispatch();
  // What the parser could not take is a chunk-size line or a trailer without its end: bounded like
  // one field line of the head.
  if (buffer_.size() >= maxFieldLineBytes) {
    if (startsWithLastChunk(buffer_)) return refuse(431, "431 Request Header Fields Too Large\n");
    return refuse(400, "400 Bad Request\n");
  }
  readMore(&Connection::parseBody);
}

// --- responding --------------------------------------------------------------------------------------

ConnectionResponse& Connection::response() {
  if (!response_) response_ = std::make_unique<ConnectionResponse>(static_cast<ResponseSink&>(*this));
  return *response_;
}

void Connection::dispatch() {
  if (!on(PhaseEvent::responding)) return end();  // evicted while its request came in
  ConnectionResponse& out = response();
  if (refusal_) {
    out.setStatus(refusal_->status);
    for (const auto& [name, value] : refusal_->headers) out.setHeader(name, value);
    if (!refusal_->body.empty()) out.write(refusal_->body);
    return finishOnLoop();
  }
  const bhttp::verb method = parser_->method();
  if (method == bhttp::verb::connect) {
    // No tunnels here; whatever the client sends next is not HTTP.
    out.closeAfter();
    respondPlain(out, 400, "400 Bad Request\n");
    return finishOnLoop();
  }
  if (form_ == TargetForm::asterisk) {
    if (method != bhttp::verb::options) respondPlain(out, 400, "400 Bad Request\n");
    return finishOnLoop();
  }
  if (form_ == TargetForm::unusable) {
    respondPlain(out, 400, "400 Bad Request\n");
    return finishOnLoop();
  }
  const std::string cleaned = cleanPath(request_.path);
  if (cleaned != request_.path) {
    redirect(out, request_, cleaned);
    return finishOnLoop();
  }
  const RouteTable::Route* route = core_.routes.find(cleaned);
  if (route == nullptr) {
    respondPlain(out, 404, "404 page not found\n");
    return finishOnLoop();
  }
  if (route->asyncHandler) return runAsync(route->asyncHandler);
  runNow(route->handler);
}

void Connection::runNow(const Handler& handler) {
  try {
    handler(response(), request_);
  } catch (const std::exception& failure) {
    // A handler that throws loses its connection, not the process.
    core_.log(std::string("http: panic serving connection: ") + failure.what());
    return closeGently();
  }
  finishOnLoop();
}

void Connection::runAsync(const AsyncHandler& handler) {
  // Whichever comes first ends the request: the handler's word that it is done, or its throwing.
  auto over = std::make_shared<bool>(false);
  try {
    handler(response(), request_, stream_.socket().get_executor(), [self = shared_from_this(), over] {
      if (std::exchange(*over, true)) return;
      self->stopWatchingPeer();
      self->finishOnLoop();
    });
  } catch (const std::exception& failure) {
    if (std::exchange(*over, true)) return;
    stopWatchingPeer();
    core_.log(std::string("http: panic serving connection: ") + failure.what());
    closeGently();
  }
}

// --- a client that leaves while its response is made ---------------------------------------------------

void Connection::whenClientGone(std::function<void()> then) {
  peerGone_ = std::move(then);
  watchPeer();
}

// The socket turns readable when the client closes or sends more. A close is told at once; bytes
// it pipelined stay unread, and from then on the socket is polled every so often, since it stays
// readable for as long as they wait.
void Connection::watchPeer() {
  if (!peerGone_ || ended_) return;
  stream_.socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this(), round = watchRound_](const ErrorCode& ec) {
        if (ec || round != self->watchRound_ || !self->peerGone_) return;
        if (self->stream_.clientGone()) return std::exchange(self->peerGone_, nullptr)();
        if (!self->watchTimer_)
          self->watchTimer_ = std::make_unique<asio::steady_timer>(self->stream_.socket().get_executor());
        self->watchTimer_->expires_after(pipelinedPeerPoll);
        self->watchTimer_->async_wait([self, round](const ErrorCode& timerError) {
          if (timerError || round != self->watchRound_ || !self->peerGone_) return;
          if (self->stream_.clientGone()) return std::exchange(self->peerGone_, nullptr)();
          self->watchPeer();
        });
      });
}

void Connection::stopWatchingPeer() {
  if (!peerGone_) return;
  peerGone_ = nullptr;
  ++watchRound_;
  // Only the watch waits on the socket while a handler works: nothing else is cut short.
  ErrorCode ignored;
  stream_.socket().cancel(ignored);
  if (watchTimer_) watchTimer_->cancel();
}

bool Connection::send(iovec* pieces, int count) {
  if (sendFailed_) return false;
  for (int i = 0; i < count; ++i)
    gathered_.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  return true;
}

// What the loop has gathered of a response goes out; `then` hears whether it did. A failed write
// leaves no close_notify to send.
template <class Then>
void Connection::sendGathered(Then then) {
  // Most responses fit the socket's buffer: written at once, they cost no turn of the loop. What
  // follows then runs on this stack, so a run of pipelined requests or of a response's parts goes
  // back to the loop every few responses.
  std::size_t sent = 0;
  if (inlineDepth_ < maxInlineDepth) {
    sent = stream_.writeNow(asio::buffer(gathered_));
    if (sent == gathered_.size()) {
      gathered_.clear();
      ++inlineDepth_;
      then(true);
      --inlineDepth_;
      return;
    }
  }
  // The client takes the response slower than it comes: until it does, it may be closed to make room.
  on(PhaseEvent::writeWaits);
  awaitWithDeadline();
  stream_.asyncWrite(asio::buffer(gathered_) + sent,
                     [self = shared_from_this(), then = std::move(then)](const ErrorCode& ec, std::size_t) {
                       self->on(PhaseEvent::written);
                       self->gathered_.clear();
                       if (ec) self->stream_.markBroken();
                       then(!ec);
                     });
}

// A part of a response goes out before the handler writes the next one.
void Connection::afterSent(std::function<void()> next) {
  if (gathered_.empty()) return next();
  sendGathered([self = shared_from_this(), next = std::move(next)](bool sent) {
    if (!sent) self->sendFailed_ = true;
    next();
  });
}

void Connection::finishOnLoop() {
  flush(response().finish());
}

void Connection::flush(bool again) {
  if (gathered_.empty()) return afterResponse(again);
  sendGathered([self = shared_from_this(), again](bool sent) {
    if (!sent) return self->end();
    self->afterResponse(again);
  });
}

void Connection::afterResponse(bool again) {
  // A response abandoned after part of it went out must not end like a whole one.
  if (response().abandoned() && response().started()) {
    stream_.closeWithReset();
    return end();
  }
  if (!again) return closeGently();
  if (buffer_.size() == 0 && buffer_.capacity() > keptReadBufferSize) buffer_.shrink_to_fit();
  // A pipelined request's time begins now, its bytes being in already; another one's with its first.
  if (!on(buffer_.size() > 0 ? PhaseEvent::nextHead : PhaseEvent::responseDone)) return end();
  readHead();
}

// The response to a request that cannot be served, then the end of the connection.
void Connection::refuse(unsigned status, std::string_view body) {
  // Nothing more is read: what the buffer holds (a head too large, say) goes before the response does.
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  if (!on(PhaseEvent::responding)) return end();
  ConnectionResponse& out = response();
  out.begin(ResponseContext{11, false, false}, extraHeadersOf(policy_ ? policy_ : core_.currentPolicy()));
  respondPlain(out, status, body);
  finishOnLoop();
}

void Connection::closeGently() {
  if (expired_) return end();
  if (phase_ != Phase::closing) on(PhaseEvent::closeBegins);
  awaitWithDeadline();
  stream_.asyncCloseTls([self = shared_from_this()] {
    self->stream_.finishClose();
    self->end();
  });
}

// Nothing more happens on this connection; it goes when the last handler holding it returns.
void Connection::end() {
  if (ended_) return;
  ended_ = true;
  deadline_ = Clock::time_point::max();
  // A pending wait holds the connection: let it go now, so the socket closes now.
  ++timerRound_;
  timer_.cancel();
}

}  // namespace quenlor::http
