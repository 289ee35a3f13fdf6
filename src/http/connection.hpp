#pragma once
// One connection's life on the event loop, as one coroutine: TLS if the policy asks for it, then
// requests one after another (head, sign-in, body, response) until either side ends it or a
// deadline passes. The connection is always in one phase (connection_phase.hpp), which sets its
// deadline and whether it may be closed to make room. A passed deadline, an eviction and the
// server closing all emit on the connection's cancellation signal, which ends whatever it awaits.
// Every handler runs on the loop; the connection awaits an asynchronous one, whose cancellation
// slot tells it when its client leaves meanwhile.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/connection_phase.hpp"
#include "http/connection_registry.hpp"
#include "http/connection_stream.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "http/socket.hpp"

namespace quenlor::http {

struct ServerCore;

class Connection final : public std::enable_shared_from_this<Connection>, private ResponseSink {
 public:
  // `client`: the address the connection counts under (see clientAddressOf).
  Connection(ServerCore& core, tcp::socket socket, const ClientAddress& client);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins serving on the socket's own loop; the handle is its entry in the registry.
  void start(ConnectionRegistry::Handle handle);
  // From any thread: the connection ends at once, responding to nothing more.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  enum class TargetForm { path, asterisk, unusable };
  // How a request left the connection.
  enum class Outcome {
    nextRequest,  // kept alive
    closeGently,  // our close_notify (TLS) and FIN, what the client sent already taken in
    reset,        // a response cut short: the close must not pass for its end
    end,          // nobody to tell: the socket closes as the connection goes
  };
  struct SignedIn {
    bool late = false;  // a deadline passed first, or no thread would take the check: 429
    bool gone = false;  // the client left before its check began
    std::optional<Refusal> refusal;
  };

  // ResponseSink: the response's bytes are gathered and go out when the handler is done, or when it
  // asks for a part to be sent.
  bool send(iovec* pieces, int count) override;
  void whenClientGone(std::function<void()> then) override;
  void afterSent(std::function<void(bool sent)> next) override;

  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> self);
  boost::asio::awaitable<Outcome> handshake(std::shared_ptr<const ListenerPolicy> policy,
                                            std::shared_ptr<boost::asio::ssl::context> context);
  boost::asio::awaitable<Outcome> serveRequest();
  boost::asio::awaitable<Outcome> readBody();
  boost::asio::awaitable<Outcome> runAsync(const AsyncHandler& handler);
  boost::asio::awaitable<void> handled(const AsyncHandler& handler, bool& threw);
  boost::asio::awaitable<void> clientLeaves();
  boost::asio::awaitable<Outcome> retryLater();
  boost::asio::awaitable<Outcome> refuse(unsigned status, std::string_view body);
  boost::asio::awaitable<Outcome> finishResponse();
  Outcome afterResponse(bool again);
  boost::asio::awaitable<bool> sendRest(std::size_t left);
  boost::asio::awaitable<void> close(Outcome how);

  // A password check on a work thread, told on the loop. Its cancellation slot takes back a check
  // that has not begun: a partial cancellation is its deadline (429), a terminal one the end.
  template <class Token>
  auto signIn(Token&& token);
  // Starts an asynchronous handler whose `done` completes `completion`.
  template <class Completion>
  void startHandler(const AsyncHandler& handler, bool& threw, Completion completion);

  // The one way into a phase: its deadline and evictability from the phase table; `anew`, a new
  // place in the eviction line. False when the connection was evicted meanwhile and must end.
  bool enter(Phase next, bool anew = false);
  bool on(PhaseEvent event);
  // Before every wait on the client (or on a password check): the phase's deadline gets a timer.
  void armDeadline();
  void deadlineCheck();
  // Ends whatever the connection awaits, and every wait on its socket.
  void expire();
  // Ended by a deadline, an eviction or the server closing: no response, no line.
  bool stopped() const;

  std::optional<boost::asio::mutable_buffer> readSpace();
  bool tookIn(const ErrorCode& ec, std::size_t bytes);
  bool growHeadBuffer(std::size_t bytes);
  const RouteTable::Route* routeOrRespond(std::optional<Refusal> refusal);
  std::size_t sendNow();
  ConnectionResponse& response();

  // The connection's entry in the registry, given up only after every other member is gone: the
  // server waits for an empty registry before it tears its loops down, so the socket and timer
  // must be destroyed by then.
  struct RegistryEntry {
    ConnectionRegistry* registry = nullptr;
    std::optional<ConnectionRegistry::Handle> handle;
    RegistryEntry() = default;
    RegistryEntry(const RegistryEntry&) = delete;
    RegistryEntry& operator=(const RegistryEntry&) = delete;
    ~RegistryEntry() {
      if (handle) registry->remove(*handle);
    }
  };

  RegistryEntry registryEntry_;  // first, so destroyed last
  ServerCore& core_;
  const ClientAddress client_;
  ConnectionStream stream_;
  boost::asio::cancellation_signal stop_;  // the coroutine's: deadlines and evictions emit here
  boost::asio::cancellation_state cancellation_;
  // One timer serves every deadline, lazily: it is armed only when the connection waits, and moving
  // the deadline later costs nothing (the pending wait checks again when it fires); only an earlier
  // one re-arms it.
  boost::asio::steady_timer timer_;
  Clock::time_point timerAt_ = Clock::time_point::max();  // of the pending wait; none: the clock's end

  Phase phase_ = Phase::head;  // a new connection is evictable, as the registry takes it in
  Clock::time_point deadline_ = Clock::time_point::max();  // of the phase
  Clock::time_point requestStart_;                         // the accept, then each later request's first byte
  std::size_t headCharge_ = 0;  // of the read buffer, counted against the head budget

  boost::beast::flat_buffer buffer_;
  Request request_;
  std::optional<RequestParser> parser_;
  TargetForm form_ = TargetForm::path;
  std::shared_ptr<const ListenerPolicy> policy_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;  // the one the handshake used
  std::unique_ptr<ConnectionResponse> response_;           // made with the first request

  std::string gathered_;  // a response made on the loop, waiting to go out
  // What an asynchronous handler asked to hear when its client leaves; dropped once it is done.
  std::function<void()> clientGoneThen_;
};

}  // namespace quenlor::http
