#include "http/listen_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/lower_first.hpp"
#include "base/system_error_text.hpp"
#include "http/socket.hpp"

namespace quenlor::http {

namespace {

void setPort(sockaddr_storage& address, unsigned short port) {
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  }
}

// A number, empty (any free port) or a service name.
bool resolvePort(const std::string& text, unsigned short& port) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 5) return false;
    unsigned long value = std::stoul(text);
    if (value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(text.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return false;
  }
  port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return true;
}

// The listening socket, or the call that failed and its errno.
struct Bound {
  UniqueFd socket;
  int error = 0;
  std::string step;
};

Bound bindAndListen(const sockaddr_storage& address, socklen_t length, bool dualStack) {
  Bound bound;
  auto failed = [&](const char* step) {
    bound.error = errno;
    bound.step = step;
    bound.socket.reset();
    return std::move(bound);
  };
  bound.socket.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!bound.socket.valid()) return failed("socket");
  const int one = 1;
  const int zero = 0;
  if (::setsockopt(bound.socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failed("setsockopt");
  }
  if (dualStack && ::setsockopt(bound.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    return failed("setsockopt");
  }
  if (::bind(bound.socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return failed("bind");
  if (::listen(bound.socket.get(), SOMAXCONN) != 0) return failed("listen");
  return bound;
}

}  // namespace

Expected<Listener> bindListener(std::string_view address) {
  const std::string text = address.empty() ? std::string(":80") : std::string(address);
  auto failure = [&](ErrorKind kind, const std::string& what) {
    return Error{kind, "listen tcp " + text + ": " + what};
  };

  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return failure(ErrorKind::config, "address " + text + ": missing port in address");
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return failure(ErrorKind::config, "address " + text + ": too many colons in address");
  }
  unsigned short port = 0;
  if (!resolvePort(portText, port)) return failure(ErrorKind::config, "unknown port " + portText);

  Bound bound;
  if (host.empty()) {
    // Every interface: one dual-stack socket where the host has IPv6, else IPv4 alone.
    sockaddr_storage any{};
    any.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6&>(any).sin6_addr = in6addr_any;
    setPort(any, port);
    bound = bindAndListen(any, sizeof(sockaddr_in6), true);
    if (!bound.socket.valid() && (bound.error == EAFNOSUPPORT || bound.error == EADDRNOTAVAIL)) {
      any = sockaddr_storage{};
      any.ss_family = AF_INET;
      reinterpret_cast<sockaddr_in&>(any).sin_addr.s_addr = htonl(INADDR_ANY);
      setPort(any, port);
      bound = bindAndListen(any, sizeof(sockaddr_in), false);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
      const std::string reason =
          status == EAI_SYSTEM ? systemErrorText(errno) : lowerFirst(::gai_strerror(status));
      return failure(ErrorKind::server, "lookup " + host + ": " + reason);
    }
    // A name that stands for several addresses ("localhost": 127.0.0.1 and ::1) gets one socket;
    // prefer IPv4, which every client of the name can reach.
    const addrinfo* pick = found;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET) {
        pick = entry;
        break;
      }
    }
    sockaddr_storage chosen{};
    std::memcpy(&chosen, pick->ai_addr, pick->ai_addrlen);
    const auto length = static_cast<socklen_t>(pick->ai_addrlen);
    ::freeaddrinfo(found);
    setPort(chosen, port);
    bound = bindAndListen(chosen, length, false);
  }
  if (!bound.socket.valid())
    return failure(ErrorKind::server, bound.step + ": " + systemErrorText(bound.error));

  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(bound.socket.get(), reinterpret_cast<sockaddr*>(&local), &localLength);
  return Listener{std::move(bound.socket), endpointText(local)};
}

}  // namespace quenlor::http
