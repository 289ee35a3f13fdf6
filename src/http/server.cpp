#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/duration_text.hpp"
#include "base/system_error_text.hpp"
#include "base/unique_fd.hpp"
#include "http/connection.hpp"
#include "http/listen_address.hpp"
#include "http/server_core.hpp"
#include "http/socket.hpp"

namespace quenlor::http {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds firstAcceptDelay{5};
constexpr std::chrono::milliseconds maxAcceptDelay{1000};
// Out of descriptors, a connection that waits for nothing was closed to make room: try again soon.
constexpr std::chrono::milliseconds afterEvictionDelay{1};

// EAGAIN, EINTR and ECONNABORTED are met, and handled, before this is asked.
bool isTemporaryAcceptError(int error) {
  switch (error) {
    case ECONNRESET:
    case EPROTO:
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Responses leave at once: a small one must not wait for the peer's delayed acknowledgement. A peer
// that vanished without a word is found out by the kernel's probes and its connection closed.
void tuneAccepted(int fd) {
  const int one = 1;
  const int idle = 60;
  const int interval = 15;
  const int probes = 4;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

unsigned ioThreadCount(unsigned chosen) {
  if (chosen != 0) return chosen;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Server::State {
  State(Listener bound, RouteTable routes, PolicySource policy, ServerOptions options)
      : localAddress(std::move(bound.localAddress)) {
    const unsigned count = ioThreadCount(options.ioThreads);
    for (unsigned i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
      // Each loop's event descriptors are made now, not when its first connection comes, so what
      // the service holds is settled once it listens.
      asio::steady_timer makesTheReactor(*contexts.back());
    }
    core = std::make_unique<ServerCore>(std::move(routes), std::move(policy), std::move(options),
                                        contexts[0]->get_executor());
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(bound.socket.get(), reinterpret_cast<sockaddr*>(&local), &length);
    protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    acceptor.emplace(*contexts[0], protocol, bound.socket.release());
    acceptor->non_blocking(true);
    retry.emplace(*contexts[0]);
    // The loop's threads run from the start, so whoever counts threads sees them all at once.
    for (auto& context : contexts) threads.emplace_back([context = context.get()] { context->run(); });
  }

  // Accepting is done by hand on a readable listener: the failures (descriptors running out) are
  // plain errno values, and a burst of connections is taken in one go.
  void acceptNext() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](const ErrorCode& ec) {
      if (closing) return;
      if (ec) {
        fail(Error{ErrorKind::server, "accept tcp " + localAddress + ": accept4: " + systemErrorText(ec)});
        return;
      }
      acceptReady();
    });
  }

  void acceptReady() {
    constexpr int batch = 64;  // then the loop's other work gets a turn
    for (int round = 0; round < batch; ++round) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        delay = std::chrono::milliseconds{0};
        accept(UniqueFd(fd), peer);
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return acceptNext();
      if (error == EINTR || error == ECONNABORTED) continue;
      if (!isTemporaryAcceptError(error)) {
        return fail(
            Error{ErrorKind::server, "accept tcp " + localAddress + ": accept4: " + systemErrorText(error)});
      }
      std::chrono::milliseconds wait = afterEvictionDelay;
      // Descriptors ran out: a connection that waits for nothing gives its own up first.
      const bool madeRoom = (error == EMFILE || error == ENFILE) && evictOne();
      if (!madeRoom) {
        delay = delay.count() == 0 ? firstAcceptDelay : std::min(delay * 2, maxAcceptDelay);
        wait = delay;
        core->logClient(ClientLine::acceptError, "http: Accept error: " + systemErrorText(error) +
                                                     "; retrying in " + durationText(delay));
      }
      retry->expires_after(wait);
      retry->async_wait([this](const ErrorCode& waitError) {
        if (!waitError && !closing) acceptReady();
      });
      return;
    }
    asio::post(*contexts[0], [this] {
      if (!closing) acceptReady();
    });
  }

  bool evictOne() {
    auto victim = core->registry.evictOldest();
    if (!victim) return false;
    victim->stop();
    return true;
  }

  // At the bound, or at the client's share of it, a connection in a phase its client paces makes
  // room; when there is none, the newcomer is the one turned away (its socket closes here).
  void accept(UniqueFd socket, const sockaddr_storage& peer) {
    tuneAccepted(socket.get());
    asio::io_context& target = *contexts[next];
    ErrorCode ec;
    tcp::socket assigned(target);
    assigned.assign(protocol, socket.get(), ec);
    if (ec) return;
    static_cast<void>(socket.release());
    const ClientAddress client = clientAddressOf(peer);
    auto connection = std::make_shared<Connection>(*core, std::move(assigned), client);
    auto enrollment = core->registry.enroll(connection, client);
    if (enrollment.evicted) enrollment.evicted->stop();
    if (!enrollment.handle) return;
    next = (next + 1) % contexts.size();
    connection->start(*enrollment.handle);
  }

  // Every connection ends; one whose handler still runs ends when the handler returns, having
  // found its client gone. One accepted while this began is found on the next round.
  void stop() {
    closing = true;
    asio::post(*contexts[0], [this] {
      ErrorCode ignored;
      acceptor->close(ignored);
      retry->cancel();
    });
    do {
      for (const auto& connection : core->registry.all()) connection->stop();
    } while (!core->registry.waitUntilEmptyFor(std::chrono::milliseconds(100)));
    guards.clear();
    for (auto& context : contexts) context->stop();
    for (std::thread& thread : threads) thread.join();
    core->closeTimers();
  }

  void fail(Error error) {
    std::lock_guard guard(lock);
    if (accepting) accepting = std::move(error);  // the first failure is the one told
    finished.notify_all();
  }

  const std::string localAddress;
  // Destroyed last: connections that the contexts still hold refer to it.
  std::unique_ptr<ServerCore> core;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<asio::ip::tcp::acceptor> acceptor;  // on the first context
  std::optional<asio::steady_timer> retry;
  tcp protocol = tcp::v4();  // of the listener, and so of every accepted socket
  std::size_t next = 0;      // the context the next connection goes to
  std::chrono::milliseconds delay{0};
  std::vector<std::thread> threads;  // one per context
  std::atomic<bool> started{false};
  std::atomic<bool> closing{false};
  std::mutex lock;
  std::condition_variable finished;  // a failure
  Expected<void> accepting;          // ok while the accept loop runs; once it fails, what stopped it
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  state_->stop();
  // The acceptor and timer go before their context does.
  state_->retry.reset();
  state_->acceptor.reset();
}

Expected<std::unique_ptr<Server>> Server::listen(std::string_view address, RouteTable routes,
                                                 PolicySource policy, ServerOptions options) {
  auto bound = bindListener(address);
  if (!bound) return bound.error();
  auto state =
      std::make_unique<State>(std::move(*bound), std::move(routes), std::move(policy), std::move(options));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

unsigned short Server::port() const {
  ErrorCode ignored;
  return state_->acceptor->local_endpoint(ignored).port();
}

const ConnectionRegistry& Server::connections() const {
  return state_->core->registry;
}

void Server::start() {
  State& state = *state_;
  if (state.started.exchange(true)) return;
  asio::post(*state.contexts[0], [&state] {
    if (!state.closing) state.acceptNext();
  });
}

Error Server::serve() {
  start();
  State& state = *state_;
  std::unique_lock guard(state.lock);
  state.finished.wait(guard, [&] { return !state.accepting; });
  return state.accepting.error();
}

}  // namespace quenlor::http
