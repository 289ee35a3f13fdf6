#pragma once
// One connection's life on the event loop: TLS if the policy asks for it, then requests one after
// another (head, admission, body, response) until either side ends it or a deadline passes. The
// connection is always in one phase (connection_phase.hpp), which sets its deadline and whether it
// may be closed to make room. Every handler runs on the loop; an asynchronous one says when it
// is done, and hears at once when its client leaves meanwhile.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/connection_phase.hpp"
#include "http/connection_registry.hpp"
#include "http/connection_stream.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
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

  // Begins serving on the socket's own thread; the handle is its entry in the registry.
  void start(ConnectionRegistry::Handle handle);
  // From any thread: the connection ends at once, responding to nothing more.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  using Step = void (Connection::*)();
  enum class TargetForm { path, asterisk, unusable };

  // ResponseSink: the response's bytes are gathered and go out when the handler is done, or when it
  // asks for a part to be sent.
  bool send(iovec* pieces, int count) override;
  void whenClientGone(std::function<void()> then) override;
  void afterSent(std::function<void()> next) override;

  // The one way into a phase: its deadline and evictability from the phase table; `anew`, a new
  // place in the eviction line. False when the connection was evicted meanwhile and must end.
  bool enter(Phase next, bool anew = false);
  bool on(PhaseEvent event);
  // Before every wait on the client (or on a password check): the phase's deadline gets a timer.
  void awaitWithDeadline();
  void deadlinePassed();

  void detectTls(std::shared_ptr<const ListenerPolicy> policy,
                 std::shared_ptr<boost::asio::ssl::context> context);
  void readHead();
  void parseHead();
  void headDone();
  void signIn();
  void signedIn(bool late, bool gone, std::optional<Refusal> refusal);
  void retryLater();
  void authorized(std::optional<Refusal> refusal);
  void sendContinue();
  void parseBody();
  void dispatch();
  void runNow(const Handler& handler);
  void runAsync(const AsyncHandler& handler);
  void watchPeer();
  void stopWatchingPeer();
  void finishOnLoop();
  template <class Then>
  void sendGathered(Then then);
  void flush(bool again);
  void afterResponse(bool again);
  void refuse(unsigned status, std::string_view body);
  void closeGently();
  void end();
  void expire();

  void readMore(Step next);
  void readSome(Step next);
  bool growHeadBuffer(std::size_t bytes);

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
  // One timer serves every deadline, lazily: it is armed only when the connection waits, and moving
  // the deadline later costs nothing (the pending wait checks again when it fires); only an earlier
  // one re-arms it.
  boost::asio::steady_timer timer_;
  std::uint64_t timerRound_ = 0;  // a wait that was superseded is ignored
  Clock::time_point timerAt_ = Clock::time_point::max();
  bool timerPending_ = false;

  Phase phase_ = Phase::head;  // a new connection is evictable, as the registry takes it in
  Clock::time_point deadline_ = Clock::time_point::max();  // of the phase
  Clock::time_point requestStart_;                         // the accept, then each later request's first byte
  std::size_t headCharge_ = 0;      // of the read buffer, counted against the head budget
  std::uint64_t signInTicket_ = 0;  // the password check waiting for a work thread
  bool expired_ = false;  // ended by a deadline, an eviction or the server closing: no response, no line
  bool ended_ = false;

  boost::beast::flat_buffer buffer_;
  Request request_;
  std::optional<RequestParser> parser_;
  TargetForm form_ = TargetForm::path;
  std::shared_ptr<const ListenerPolicy> policy_;
  std::optional<Refusal> refusal_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;  // the one the handshake used
  std::unique_ptr<ConnectionResponse> response_;           // made with the first request

  std::string gathered_;  // a response made on the loop, waiting to go out
  int inlineDepth_ = 0;   // responses written at once whose continuations are still on the stack
  static constexpr int maxInlineDepth = 8;
  bool sendFailed_ = false;  // a part sent early could not be written

  // Told when the client leaves while an asynchronous handler works; the round ends a watch that is over.
  std::function<void()> peerGone_;
  std::uint64_t watchRound_ = 0;
  std::unique_ptr<boost::asio::steady_timer> watchTimer_;  // made only for a client that pipelines
};

}  // namespace quenlor::http
