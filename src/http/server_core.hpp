#pragma once
// What the accept loop shares with every connection: routes, policy, options, the sign-in threads,
// the registry and the log. The server keeps it until the last connection has ended.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <thread>

#include "http/connection_phase.hpp"
#include "http/connection_registry.hpp"
#include "http/idle_trim.hpp"
#include "http/line_throttle.hpp"
#include "http/server.hpp"
#include "http/work_threads.hpp"

namespace quenlor::http {

// An idle sign-in thread ends after this; one that keeps getting work is reused.
inline constexpr std::chrono::milliseconds signInThreadLinger{2000};
// Password checks that may wait for a thread, for each thread.
inline constexpr unsigned signInWaitingPerThread = 4;

inline unsigned halfTheCores() {
  return std::max(1u, std::thread::hardware_concurrency() / 2);
}

struct ServerCore {
  // `loop` runs the server's own timers (the held-back log lines, the trim after a burst).
  ServerCore(RouteTable table, PolicySource source, ServerOptions chosen,
             const boost::asio::any_io_executor& loop)
      : routes(std::move(table)),
        policy(std::move(source)),
        options(std::move(chosen)),
        limits{options.readHeaderTimeout, options.idleTimeout},
        trim(loop, [this] { return registry.quiet(); }),
        registry({options.maxConnections, options.headMemoryBudget}, [this] { trim.burstOver(); }),
        signIn(signInThreadCount(), signInThreadLinger, signInWaitingPerThread * signInThreadCount()),
        clientLines(options.errorLog, loop) {}

  const RouteTable routes;
  const PolicySource policy;  // empty: plain HTTP, every request authorized, no extra headers
  const ServerOptions options;
  const PhaseLimits limits;
  IdleTrim trim;
  ConnectionRegistry registry;
  WorkThreads signIn;  // authorizations that compute a password hash
  LineThrottle clientLines;

  // The policy for one connection or request, or none.
  std::shared_ptr<const ListenerPolicy> currentPolicy() const { return policy ? policy() : nullptr; }

  // A line about the server itself (a handler that threw).
  void log(const std::string& line) const {
    if (options.errorLog) options.errorLog(line);
  }
  // A line a client can cause: see LineThrottle.
  void logClient(ClientLine kind, std::string line) { clientLines.note(kind, std::move(line)); }

  // Once the loops' threads have ended, before the loops go.
  void closeTimers() {
    trim.close();
    clientLines.close();
  }

 private:
  unsigned signInThreadCount() const {
    return options.signInThreads != 0 ? options.signInThreads : halfTheCores();
  }
};

}  // namespace quenlor::http
