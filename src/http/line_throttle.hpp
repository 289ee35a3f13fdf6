#pragma once
// Log lines that a client can cause (a failed TLS handshake, an accept that fails), folded as the
// log folds them (log::LineFold: at most one a second of each kind), the held-back lines told from
// the server's loop:
//   http: TLS handshake error from 192.0.2.7:40112: wrong version number (and 9243 more in the last second)

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <string>

#include "http/loop_alarm.hpp"
#include "log/line_fold.hpp"

namespace quenlor::http {

enum class ClientLine : std::size_t { tlsHandshakeError, acceptError };

class LineThrottle {
 public:
  using Sink = log::LineFold::Sink;

  // The held-back lines are told from `loop`.
  LineThrottle(Sink sink, const boost::asio::any_io_executor& loop);

  // From any thread.
  void note(ClientLine kind, std::string line);
  // See LoopAlarm::close.
  void close() { alarm_.close(); }

 private:
  log::LineFold fold_;
  LoopAlarm alarm_;  // after fold_: it calls into the fold until it is closed
};

}  // namespace quenlor::http
