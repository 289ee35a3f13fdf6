#pragma once
// What the accept loop shares with every connection: routes, policy, options, the sign-in threads
// and the registry. The server keeps it until the last connection has ended.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "http/connection_registry.hpp"
#include "http/server.hpp"
#include "http/work_threads.hpp"

namespace quenlor::http {

// An idle sign-in thread ends after this; one that keeps getting work is reused.
inline constexpr std::chrono::milliseconds signInThreadLinger{2000};

inline unsigned halfTheCores() {
  return std::max(1u, std::thread::hardware_concurrency() / 2);
}

struct ServerCore {
  ServerCore(RouteTable table, PolicySource source, ServerOptions chosen)
      : routes(std::move(table)),
        policy(std::move(source)),
        options(std::move(chosen)),
        signIn(options.signInThreads != 0 ? options.signInThreads : halfTheCores(), signInThreadLinger) {}

  const RouteTable routes;
  const PolicySource policy;  // empty: plain HTTP, every request admitted, no extra headers
  const ServerOptions options;
  ConnectionRegistry registry;
  WorkThreads signIn;  // admissions that compute a password hash

  // The policy for one connection or request, or none.
  std::shared_ptr<const ListenerPolicy> currentPolicy() const { return policy ? policy() : nullptr; }

  void log(const std::string& line) const {
    if (options.errorLog) options.errorLog(line);
  }
};

}  // namespace quenlor::http
