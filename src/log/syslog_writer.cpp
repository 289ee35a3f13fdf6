#include "log/syslog_writer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/system_error_text.hpp"
#include "base/write_all.hpp"

namespace quenlor::log {

namespace {

constexpr std::string_view deliveryError = "Unix syslog delivery error";

// A logger that stops reading (hung, its queue full) must not hold the log's writer thread for
// ever: a send that cannot finish in this time fails, which leads to the one reconnect and resend,
// after which the line is lost. The writer's reconnect waits as long for a stream listener whose
// backlog is full.
constexpr timeval sendTimeout{1, 0};

// A blocking stream connect to a listener whose backlog is full waits for room, up to the send
// timeout; without waitForRoom it fails at once. A datagram connect never waits.
UniqueFd connectTo(const SyslogSocket& target, bool waitForRoom) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (target.path.empty() || target.path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, target.path.data(), target.path.size());
  // A non-blocking Unix stream connect either connects at once or fails (EAGAIN at a full backlog).
  const bool nonBlocking = !waitForRoom && target.type == SOCK_STREAM;
  UniqueFd socket(::socket(AF_UNIX, target.type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!socket.valid()) return {};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0) return {};
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  // The writer thread's sends block, bounded by the send timeout.
  if (nonBlocking) {
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  }
  return socket;
}

// The first try that connects; none when none does.
UniqueFd connectFirst(const std::vector<SyslogSocket>& tries, bool waitForRoom) {
  for (const SyslogSocket& target : tries) {
    if (UniqueFd socket = connectTo(target, waitForRoom); socket.valid()) return socket;
  }
  return {};
}

Error deliveryFailure() {
  return Error{ErrorKind::logger, std::string(deliveryError)};
}

}  // namespace

const std::vector<SyslogSocket>& systemSyslogSockets() {
  static const std::vector<SyslogSocket> tries = {
      {SOCK_DGRAM, "/dev/log"},  {SOCK_DGRAM, "/var/run/syslog"},  {SOCK_DGRAM, "/var/run/log"},
      {SOCK_STREAM, "/dev/log"}, {SOCK_STREAM, "/var/run/syslog"}, {SOCK_STREAM, "/var/run/log"},
  };
  return tries;
}

std::string syslogTimestamp(std::time_t when) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string syslogMessage(int priority, std::time_t when, std::string_view tag, long pid,
                          std::string_view block) {
  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict on "<" + std::to_string(...).
  std::string message;
  message.reserve(block.size() + tag.size() + 48);
  message += '<';
  message += std::to_string(priority);
  message += '>';
  message += syslogTimestamp(when);
  message += ' ';
  message += tag;
  message += '[';
  message += std::to_string(pid);
  message += "]: ";
  message += block;
  if (block.empty() || block.back() != '\n') message += '\n';
  return message;
}

SyslogWriter::SyslogWriter(int priority, std::string tag, std::vector<SyslogSocket> tries)
    : priority_(priority), tag_(std::move(tag)), tries_(std::move(tries)) {}

SyslogWriter::~SyslogWriter() = default;

bool SyslogWriter::reconnect() {
  socket_.reset();
  socket_ = connectFirst(tries_, true);
  return socket_.valid();
}

Expected<std::size_t> SyslogWriter::send(std::string_view block) {
  const std::string message = syslogMessage(priority_, std::time(nullptr), tag_, ::getpid(), block);
  // One message, one call: a datagram goes whole, and a stream keeps messages back to back. A
  // logger that went away comes back as EPIPE, not as SIGPIPE.
  if (!sendAll(socket_.get(), message))
    return Error{ErrorKind::logger, "syslog send: " + systemErrorText(errno)};
  return block.size();
}

Expected<std::size_t> SyslogWriter::write(std::string_view block) {
  std::lock_guard guard(lock_);
  UniqueFd fresh;
  {
    std::lock_guard freshGuard(freshLock_);
    fresh = std::move(fresh_);
  }
  if (fresh.valid()) socket_ = std::move(fresh);
  if (socket_.valid()) {
    if (auto sent = send(block)) return sent;
  }
  if (!reconnect()) return deliveryFailure();
  return send(block);
}

Expected<void> SyslogWriter::connectAfresh() {
  UniqueFd socket = connectFirst(tries_, false);
  if (!socket.valid()) return deliveryFailure();
  {
    std::lock_guard guard(freshLock_);
    std::swap(socket, fresh_);
  }
  // A connection made before and never taken is closed here, outside the lock.
  return {};
}

Expected<std::shared_ptr<SyslogWriter>> openSyslogWriter(int priority, std::string tag,
                                                         std::vector<SyslogSocket> tries) {
  if (priority < 0 || priority > 191) {
    return Error{ErrorKind::logger, "syslog priority " + std::to_string(priority) + " is outside 0 to 191"};
  }
  auto writer = std::make_shared<SyslogWriter>(priority, std::move(tag), std::move(tries));
  if (auto reached = writer->connectAfresh(); !reached) return reached.error();
  return writer;
}

}  // namespace quenlor::log
