#pragma once
// A connection to the host's local system logger over a Unix-domain socket.

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "log/log_destination.hpp"

namespace quenlor::log {

struct SyslogSocket {
  int type;  // SOCK_DGRAM or SOCK_STREAM
  std::string path;
};

// The six tries, in order: datagram then stream, each at /dev/log, /var/run/syslog, /var/run/log.
const std::vector<SyslogSocket>& systemSyslogSockets();

// Each write becomes one message "<PRI>Mmm dd HH:MM:SS TAG[PID]: block" (plus a line feed when the
// block lacks one); a failed send reconnects once and sends once more. A write may wait for a
// logger that stopped reading (each send and stream connect at most a second): it belongs on the
// log's writer thread, never on an event loop.
//
// One writer serves the whole process: every line queued for it shares its one connection, so the
// lines waiting in the log's queue hold no descriptor of their own.
class SyslogWriter final : public LogDestination {
 public:
  // Not connected yet: the first write connects, or connectAfresh does.
  SyslogWriter(int priority, std::string tag, std::vector<SyslogSocket> tries);
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  Expected<std::size_t> write(std::string_view block) override;

  // Shows that a logger can be reached now: the tries in order, without waiting (a stream listener
  // whose backlog is full fails its try at once), and the connection made becomes the one the next
  // write uses (the one before is closed then, on the writer's thread). Error "Unix syslog delivery
  // error" when no try connects; the connection in use stays. From any thread, an event loop too:
  // it never waits for a write in progress. At most two connections are open at any time.
  Expected<void> connectAfresh();

 private:
  // Under lock_: drop the connection, then the tries in order, each waiting up to the send timeout
  // at a full stream backlog; false when none connects.
  bool reconnect();
  // Under lock_: the block's message, stamped now, in one send on the connection.
  Expected<std::size_t> send(std::string_view block);

  const int priority_;
  const std::string tag_;
  const std::vector<SyslogSocket> tries_;
  std::mutex lock_;       // held through a write
  UniqueFd socket_;       // guarded by lock_
  std::mutex freshLock_;  // never held for longer than a move
  UniqueFd fresh_;        // guarded by freshLock_: the latest connectAfresh's, not yet taken by a write
};

// A writer, connected as connectAfresh connects; error "Unix syslog delivery error" when no try
// connects. Never waits. Made on an event loop, written on the log's writer thread.
Expected<std::shared_ptr<SyslogWriter>> openSyslogWriter(
    int priority, std::string tag, std::vector<SyslogSocket> tries = systemSyslogSockets());

// The RFC 3164 timestamp "Mmm dd HH:MM:SS" in local time, the day padded with a blank.
std::string syslogTimestamp(std::time_t when);

// "<PRI>TIMESTAMP TAG[PID]: block", and a line feed unless the block already ends in one.
std::string syslogMessage(int priority, std::time_t when, std::string_view tag, long pid,
                          std::string_view block);

}  // namespace quenlor::log
