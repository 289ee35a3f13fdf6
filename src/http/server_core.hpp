#pragma once
// What the accept loop shares with every connection: routes, policy, options, the work threads
// and the registry. The server keeps it until the last connection has ended.

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "http/connection_registry.hpp"
#include "http/server.hpp"
#include "http/work_threads.hpp"

namespace quenlor::http {

// An idle work thread ends after this; one that keeps getting work is reused.
inline constexpr std::chrono::milliseconds workThreadLinger{2000};

inline unsigned halfTheCores() {
  return std::max(1u, std::thread::hardware_concurrency() / 2);
}

struct ServerCore {
  ServerCore(RouteTable table, PolicySource source, ServerOptions chosen)
      : routes(std::move(table)),
        policy(std::move(source)),
        options(std::move(chosen)),
        // A burst of parallel scrapes leaves its freed bodies (and TLS buffers) in the allocator's
        // per-thread arenas; once every work thread is gone, that memory goes back to the system.
        work(options.workThreads, workThreadLinger, [] { malloc_trim(0); }),
        signIn(options.signInThreads != 0 ? options.signInThreads : halfTheCores(), workThreadLinger) {}

  const RouteTable routes;
  const PolicySource policy;  // empty: plain HTTP, every request admitted, no extra headers
  const ServerOptions options;
  ConnectionRegistry registry;
  WorkThreads work;    // handlers that may block
  WorkThreads signIn;  // admissions that compute a password hash

  // The policy for one connection or request, or none.
  std::shared_ptr<const ListenerPolicy> currentPolicy() const { return policy ? policy() : nullptr; }

  void log(const std::string& line) const {
    if (options.errorLog) options.errorLog(line);
  }
};

}  // namespace quenlor::http
