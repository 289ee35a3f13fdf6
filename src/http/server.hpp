#pragma once
// The HTTP/1.x server: one thread per connection, keep-alive, no time limits, routing with path
// cleaning and redirects.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/handler.hpp"

namespace quenlor::http {

// Routes: an exact pattern wins over a subtree pattern ("/" matches every path).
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
  // The error's message is the line the process log gets.
  static Expected<std::unique_ptr<Server>> listen(std::string_view address, RouteTable routes);
  ~Server();

  unsigned short port() const;
  // Accepts and serves until accepting fails for good; returns that failure.
  Error serve();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quenlor::http
