#pragma once
// Stand-ins for the system logger: Unix-domain sockets in a private temporary folder, so no test
// ever reaches the machine's own logger.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "log/syslog_writer.hpp"
#include "support/temp_folder.hpp"

namespace quenlor::log::testing {

using quenlor::testing::TempFolder;

inline sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A bound socket of either kind; unlinks its path when it goes.
class Listener {
 public:
  Listener(int type, std::string path) : type_(type), path_(std::move(path)) {
    ::unlink(path_.c_str());
    socket_ = UniqueFd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path_);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(socket_.get(), 16) != 0)) {
      socket_.reset();
    }
  }
  ~Listener() {
    connection_.reset();
    socket_.reset();
    ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return socket_.valid(); }

  // What was sent since the last call: one datagram, or on a stream everything up to and
  // including the next line feed. Waits at most a few seconds; nullopt when nothing came.
  std::optional<std::string> receive(int waitMs = 5000) {
    if (type_ == SOCK_DGRAM) return receiveDatagram(socket_.get(), waitMs);
    if (!connection_.valid() && !acceptOne(waitMs)) return std::nullopt;
    while (pending_.find('\n') == std::string::npos) {
      if (!readable(connection_.get(), waitMs)) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(connection_.get(), buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending_.find('\n') + 1;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end);
    return line;
  }

  // Without waiting: has anything been sent here at all (a datagram, or a connection)?
  bool anythingArrived() {
    if (type_ == SOCK_DGRAM) return readable(socket_.get(), 0);
    return connection_.valid() || readable(socket_.get(), 0);
  }

  // The accepted stream connection, for tests that read it themselves.
  bool acceptOne(int waitMs = 5000) {
    if (!readable(socket_.get(), waitMs)) return false;
    connection_ = UniqueFd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return connection_.valid();
  }
  int connection() const { return connection_.get(); }

 private:
  static bool readable(int fd, int waitMs) {
    pollfd poller{fd, POLLIN, 0};
    return ::poll(&poller, 1, waitMs) == 1;
  }
  static std::optional<std::string> receiveDatagram(int fd, int waitMs) {
    if (!readable(fd, waitMs)) return std::nullopt;
    std::string buffer(1 << 17, '\0');
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  int type_;
  std::string path_;
  UniqueFd socket_;
  UniqueFd connection_;
  std::string pending_;
};

// The shape of the system list, pointed at a temporary folder.
inline std::vector<SyslogSocket> sixTries(const TempFolder& dir) {
  return {{SOCK_DGRAM, dir / "dev-log"},  {SOCK_DGRAM, dir / "syslog"},  {SOCK_DGRAM, dir / "log"},
          {SOCK_STREAM, dir / "dev-log"}, {SOCK_STREAM, dir / "syslog"}, {SOCK_STREAM, dir / "log"}};
}

}  // namespace quenlor::log::testing
