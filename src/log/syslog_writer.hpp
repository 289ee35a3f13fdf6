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
class SyslogWriter final : public LogDestination {
 public:
  SyslogWriter(int priority, std::string tag, std::vector<SyslogSocket> tries);
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  Expected<std::size_t> write(std::string_view block) override;

 private:
  friend Expected<std::shared_ptr<SyslogWriter>> openSyslogWriter(int, std::string,
                                                                  std::vector<SyslogSocket>);
  // How long a stream try may wait at a listener whose backlog is full: opening runs on an event
  // loop and must not wait; the writer's reconnect runs on the log's writer thread.
  enum class RoomWait { none, upToSendTimeout };
  // Under lock_: drop the connection, then the tries in order; false when none connects.
  bool connectLocalSyslog(RoomWait wait);
  // Under lock_: the block's message, stamped now, in one send on the connection.
  Expected<std::size_t> send(std::string_view block);

  const int priority_;
  const std::string tag_;
  const std::vector<SyslogSocket> tries_;
  std::mutex lock_;
  UniqueFd socket_;
};

// Error "Unix syslog delivery error" when no try connects. Never waits: a stream listener whose
// backlog is full fails its try at once. Made on an event loop, written on the log's writer thread.
Expected<std::shared_ptr<SyslogWriter>> openSyslogWriter(
    int priority, std::string tag, std::vector<SyslogSocket> tries = systemSyslogSockets());

// The RFC 3164 timestamp "Mmm dd HH:MM:SS" in local time, the day padded with a blank.
std::string syslogTimestamp(std::time_t when);

// "<PRI>TIMESTAMP TAG[PID]: block", and a line feed unless the block already ends in one.
std::string syslogMessage(int priority, std::time_t when, std::string_view tag, long pid,
                          std::string_view block);

}  // namespace quenlor::log
