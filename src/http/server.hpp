#pragma once
// The HTTP/1.x server: connections on an event loop (plain or TLS), keep-alive, deadlines on every
// phase a client controls, a bound on connections and a share of it per client address, a memory
// budget for unfinished heads; routing with path cleaning and redirects.
// Every handler runs on the loop and must never block it: a quick one responds before it returns, one
// that waits (a scrape and its broker) responds asynchronously, when its work is done.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/listener_policy.hpp"

namespace quenlor::http {

// Routes: an exact pattern wins over a subtree pattern; a subtree pattern ends with "/" and matches
// every path that begins with it ("/" matches every path). Fixed before serving starts.
class RouteTable {
 public:
  struct Route {
    std::string pattern;
    bool exact = false;
    Handler handler;            // responds before it returns
    AsyncHandler asyncHandler;  // set instead of `handler`: responds when its work is done
  };

  void handleSubtree(std::string prefix, Handler handler);
  void handleExact(std::string path, Handler handler);
  // A handler that waits for its response without blocking the loop.
  void handleExactAsync(std::string path, AsyncHandler handler);
  // The route for a cleaned path, or nullptr.
  const Route* find(std::string_view cleanedPath) const;

 private:
  std::vector<Route> routes_;
};

class ConnectionRegistry;

// One line for whoever runs the server: a failed handshake, an accept error, a handler that threw.
// Lines a client can cause come at most once a second of each kind, with a count of those folded in.
using ErrorLog = std::function<void(const std::string& line)>;

struct ServerOptions {
  // A new connection's TLS handshake and first request (head, password check and body) must be
  // done this long after it was accepted; a later request this long after its first byte. Zero: no
  // limit; the longest durations mean a very long time.
  std::chrono::nanoseconds readHeaderTimeout{0};
  // A keep-alive connection with no request in progress is closed after this long. Zero: no limit.
  std::chrono::nanoseconds idleTimeout{0};
  // At the bound a new connection is let in by closing the one that has waited longest in a phase
  // its client paces (silent, sending a head or body, waiting for a password check, not reading its
  // response, idle); one client address holds at most half the bound. Zero: no bound.
  std::size_t maxConnections = 0;
  // Read buffers of unfinished request heads, all connections together; a head that would pass it
  // makes the oldest other heads' connections close, or is refused (431). Zero: no budget.
  std::size_t headMemoryBudget = std::size_t{64} << 20;
  // Threads running the event loop; zero: one per core.
  unsigned ioThreads = 0;
  // Password checks (authorizations the policy calls slow) at once; zero: half the cores, at least one.
  // Four times as many wait at most; more get a 429 response at once.
  unsigned signInThreads = 0;
  ErrorLog errorLog;  // none: the lines are dropped
};

class Server {
 public:
  // Binds "host:port" (see bindListener: an address that can never work is an error of kind
  // config, a failure to bind one of kind server). With a policy, each new connection speaks TLS
  // when the policy has a context for it, and each request is first put to authorize(), whose refusal
  // is the response in place of routing; the policy's extra headers go with every response. Without one,
  // plain HTTP and every request routed.
  static Expected<std::unique_ptr<Server>> listen(std::string_view address, RouteTable routes,
                                                  PolicySource policy = {}, ServerOptions options = {});
  // Stops accepting and ends every open connection, waiting for their handlers, then the loops. Not
  // while serve() waits.
  ~Server();

  unsigned short port() const;
  // The open connections; lives as long as the server.
  const ConnectionRegistry& connections() const;
  // Starts accepting on the server's own loops and returns at once: connections are served from
  // then on, until accepting fails for good or the server goes. Once; a later call does nothing.
  void start();
  // start(), then waits until accepting fails for good; returns why.
  Error serve();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quenlor::http
