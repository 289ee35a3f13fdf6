/*
 * Turns an address text into a listening TCP socket and the address it was really bound to. The
 * text is split at its last colon, the port is resolved, and then an empty host takes the
 * every-interface path while others go through a name lookup. Both paths end in the same socket,
 * bind and listen sequence. Malformed addresses come back as config errors and failed system calls
 * as server errors, each prefixed with the text that was asked for.
 */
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
  // Port 0 makes the kernel pick a free port at bind time.
  if (text.empty()) {
    port = 0;
    return true;
  }
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Five digits are enough for 65535, and the limit keeps std::stoul from throwing on overflow.
    // It also counts leading zeros: "00080" is port 80, while "000080" is refused.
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
  // The services entry holds the port in network byte order, while setPort expects host order.
  port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return true;
}

// The listening socket, or the call that failed and why ("bind: address already in use").
// `failedErrno`, when given, gets that call's errno, for a caller that tries another family.
Expected<UniqueFd> bindAndListen(const sockaddr_storage& address, socklen_t length, bool dualStack,
                                 int* failedErrno = nullptr) {
  const auto failed = [failedErrno](const char* step) {
    // errno is copied first, since building the message may itself change it.
    const int error = errno;
    if (failedErrno != nullptr) *failedErrno = error;
    return Error{ErrorKind::server, std::string(step) + ": " + systemErrorText(error)};
  };
  UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket.valid()) return failed("socket");
  const int one = 1;
  const int zero = 0;
  // Lets a restarted server bind again while connections of the previous run are still in
  // TIME_WAIT.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return failed("setsockopt");
  // Must come before bind. It is cleared explicitly because the system default
  // (net.ipv6.bindv6only) may make IPv6 sockets refuse IPv4 clients.
  if (dualStack && ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    return failed("setsockopt");
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return failed("bind");
  if (::listen(socket.get(), SOMAXCONN) != 0) return failed("listen");
  return socket;
}

// Every interface: one dual-stack socket where the host has IPv6, else IPv4 alone.
Expected<UniqueFd> listenOnEveryInterface(unsigned short port) {
  sockaddr_storage any{};
  any.ss_family = AF_INET6;
  reinterpret_cast<sockaddr_in6&>(any).sin6_addr = in6addr_any;
  setPort(any, port);
  int failedErrno = 0;
  auto bound = bindAndListen(any, sizeof(sockaddr_in6), true, &failedErrno);
  // Only an absent IPv6 leads to the IPv4 attempt. Another failure, such as a port already taken,
  // is returned as it is, so the server does not quietly come up on IPv4 alone.
  if (bound || (failedErrno != EAFNOSUPPORT && failedErrno != EADDRNOTAVAIL)) return bound;
  any = sockaddr_storage{};
  any.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in&>(any).sin_addr.s_addr = htonl(INADDR_ANY);
  setPort(any, port);
  return bindAndListen(any, sizeof(sockaddr_in), false);
}

// The address a host name or literal stands for. A name that stands for several ("localhost":
// 127.0.0.1 and ::1) gets one socket; IPv4 is preferred, which every client of the name can reach.
Expected<UniqueFd> listenOnHost(const std::string& host, unsigned short port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    const std::string reason =
        status == EAI_SYSTEM ? systemErrorText(errno) : lowerFirst(::gai_strerror(status));
    return Error{ErrorKind::server, "lookup " + host + ": " + reason};
  }
  // The first result stands unless an IPv4 one turns up, so a host with only IPv6 addresses still
  // works.
  const addrinfo* pick = found;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      pick = entry;
      break;
    }
  }
  // The address and its length are copied out because the list is freed before they are used. The
  // lookup was given no service, so the port is filled in afterwards.
  sockaddr_storage chosen{};
  std::memcpy(&chosen, pick->ai_addr, pick->ai_addrlen);
  const auto length = static_cast<socklen_t>(pick->ai_addrlen);
  ::freeaddrinfo(found);
  setPort(chosen, port);
  return bindAndListen(chosen, length, false);
}

}  // namespace

Expected<Listener> bindListener(std::string_view address) {
  const std::string text = address.empty() ? std::string(":80") : std::string(address);
  auto failure = [&](ErrorKind kind, const std::string& what) {
    return Error{kind, "listen tcp " + text + ": " + what};
  };

  const auto isNumber = [](const std::string& digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  };
  // The last colon separates the port, as an IPv6 literal has colons of its own: "[::1]:9201"
  // gives host "[::1]" and port "9201".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    // "9201" alone is the common slip: the port without the colon that says "every interface".
    return failure(ErrorKind::config,
                   "address " + text + ": missing port in address" +
                       (isNumber(text) ? "; write :" + text + " for every interface" : ""));
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  // Brackets are stripped for the lookup. Without them a colon left in the host is ambiguous:
  // "::1" would split into host ":" and port "1", and is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return failure(ErrorKind::config, "address " + text + ": too many colons in address");
  }
  unsigned short port = 0;
  if (!resolvePort(portText, port)) {
    return failure(ErrorKind::config, isNumber(portText) ? "port " + portText + " out of range (0 to 65535)"
                                                         : "unknown port " + portText);
  }

  auto bound = host.empty() ? listenOnEveryInterface(port) : listenOnHost(host, port);
  if (!bound) return failure(bound.error().kind, bound.error().message);

  // Asked of the socket rather than taken from the text, so that port 0 or a service name shows up
  // as the actual number.
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(bound->get(), reinterpret_cast<sockaddr*>(&local), &localLength);
  return Listener{std::move(*bound), endpointText(local)};
}

}  // namespace quenlor::http
