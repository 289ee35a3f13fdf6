/*
 * Joins a line fold to a loop alarm: the fold asks for a wake-up time, and the alarm has it tell
 * the held lines.
 */
#include "http/line_throttle.hpp"

#include <string_view>
#include <utility>

namespace quenlor::http {

namespace {

std::string_view kindName(ClientLine kind) {
  switch (kind) {
    case ClientLine::tlsHandshakeError:
      return "TLS handshake error";
    case ClientLine::acceptError:
      return "accept error";
  }
  return "client line";
}

}  // namespace

// The fold's callback uses alarm_, which is built after it, so it may run only once construction
// is over.
LineThrottle::LineThrottle(Sink sink, const boost::asio::any_io_executor& loop)
    : fold_(std::move(sink), [this](log::LineFold::Clock::time_point when) { alarm_.at(when); }),
      alarm_(loop, [this] { fold_.tellHeld(); }) {}

void LineThrottle::note(ClientLine kind, std::string line) {
  fold_.note(kindName(kind), std::move(line));
}

}  // namespace quenlor::http
