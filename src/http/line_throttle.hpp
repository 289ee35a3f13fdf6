#pragma once
// Log lines that a client can cause (a failed TLS handshake, an accept that fails), at most one a
// second of each kind however many come: the first at once, then, a second after the last line,
// the latest of those held back with how many more there were:
//   http: TLS handshake error from 192.0.2.7:40112: wrong version number (and 9243 more in the last second)

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "http/loop_alarm.hpp"

namespace quenlor::http {

enum class ClientLine : std::size_t { tlsHandshakeError, acceptError };

class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string& line)>;

  // The held-back lines are told from `loop`.
  LineThrottle(Sink sink, const boost::asio::any_io_executor& loop);

  // From any thread.
  void note(ClientLine kind, std::string line);
  // See LoopAlarm::close.
  void close() { alarm_.close(); }

 private:
  struct Kind {
    Clock::time_point lastLine{};  // the zero time point: none yet
    std::size_t held = 0;          // noted since lastLine and not told
    std::string latest;            // the last of those
  };
  void tellHeld();

  const Sink sink_;
  std::mutex lock_;
  std::array<Kind, 2> kinds_;  // guarded by lock_
  LoopAlarm alarm_;
};

}  // namespace quenlor::http
