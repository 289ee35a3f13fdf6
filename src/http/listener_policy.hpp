#pragma once
// What the operator's web configuration asks of the listener: TLS, who may ask, extra headers.
// The server takes a fresh snapshot for each connection (TLS) and each request (the rest), so a
// configuration that changes on disk applies to the next connection or request.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "http/socket.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quenlor::http {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The response given instead of routing a request that is not authorized (401, say).
struct Refusal {
  unsigned status = 401;
  HeaderFields headers;  // e.g. WWW-Authenticate; with the body's Content-Type
  std::string body;      // one short line, with its line feed
};

class ListenerPolicy {
 public:
  virtual ~ListenerPolicy() = default;
  // The TLS context for a new connection; null to speak plain HTTP.
  virtual std::shared_ptr<boost::asio::ssl::context> tls() const = 0;
  // Nothing when a request from `client` is within the listener's rate limit (taking its share),
  // else the response to give in its place. Asked before authorize(), so a request over the limit costs
  // no password check. Cheap and safe from any loop thread.
  virtual std::optional<Refusal> limitRate(const ClientAddress& client) const {
    static_cast<void>(client);
    return std::nullopt;
  }
  // Nothing when the request may be served, else the response to give in its place.
  virtual std::optional<Refusal> authorize(const Request& request) const = 0;
  // Whether authorize() may have to compute a password hash (slow): the server then runs it off its
  // event loop, a bounded number at once. False when authorize() responds at once.
  virtual bool slowToAuthorize(const Request& request) const = 0;
  // Added to every response, refusals included.
  virtual const HeaderFields& extraHeaders() const = 0;
};

// The current policy; called by the server as described above. Never returns null.
using PolicySource = std::function<std::shared_ptr<const ListenerPolicy>()>;

}  // namespace quenlor::http
