#pragma once
// The HTTP/1.x server: one thread per connection (plain or TLS), keep-alive, no time limits,
// routing with path cleaning and redirects.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/handler.hpp"
#include "http/listener_policy.hpp"

namespace quenlor::http {

// Routes: an exact pattern wins over a subtree pattern; a subtree pattern ends with "/" and matches
// every path that begins with it ("/" matches every path). Fixed before serving starts.
class RouteTable {
 public:
  void handleSubtree(std::string prefix, Handler handler);
  void handleExact(std::string path, Handler handler);
  // The handler for a cleaned path, or nullptr.
  const Handler* find(std::string_view cleanedPath) const;

 private:
  struct Route {
    std::string pattern;
    bool exact;
    Handler handler;
  };
  std::vector<Route> routes_;
};

class Server {
 public:
  // Binds "host:port" (empty host: every interface; port may be a service name; "" is ":80").
  // The error's message is the line the process log gets. With a policy, each new connection
  // speaks TLS when the policy has a context for it, and each request is first put to admit(),
  // whose refusal is answered in place of routing; the policy's extra headers go with every
  // answer. Without one, plain HTTP and every request routed.
  static Expected<std::unique_ptr<Server>> listen(std::string_view address, RouteTable routes,
                                                  PolicySource policy = {});
  ~Server();

  unsigned short port() const;
  // Accepts and serves until accepting fails for good; returns that failure.
  Error serve();

  // Stops serve() and ends every open connection, waiting for their threads. The service itself
  // never stops; this is for whoever embeds the server (tests, benchmarks).
  void close();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quenlor::http
