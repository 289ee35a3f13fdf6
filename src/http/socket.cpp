/*
 * Turns a socket address into log text or into the 16-byte key a client is counted under. Both
 * paths look at ss_family before they cast to the IPv4 or IPv6 layout. peerText asks the kernel
 * for the address and formats it through endpointText; ClientAddressHash hashes the keys
 * clientAddressOf builds.
 */
#include "http/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string_view>

namespace quenlor::http {

std::string endpointText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    // Brackets part the address's own colons from the one before the port.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

std::string peerText(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  return endpointText(peer);
}

ClientAddress clientAddressOf(const sockaddr_storage& address) {
  ClientAddress client;
  // IPv4 as ::ffff:a.b.c.d, so a dual-stack listener counts a client once whichever way it came.
  client.bytes[10] = 0xff;
  client.bytes[11] = 0xff;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::memcpy(client.bytes.data() + 12, v6.sin6_addr.s6_addr + 12, 4);
    } else {
      // Wipes the ff ff mark set above, then keeps the /64: a:b:c:d:1:2:3:4 and a:b:c:d::9 share
      // one key.
      client.bytes.fill(0);
      std::memcpy(client.bytes.data(), v6.sin6_addr.s6_addr, 8);
    }
  } else if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    // s_addr is in network order already, so a.b.c.d fills bytes 12 to 15 just as the mapped form
    // does.
    std::memcpy(client.bytes.data() + 12, &v4.sin_addr.s_addr, 4);
  }
  return client;
}

std::size_t ClientAddressHash::operator()(const ClientAddress& address) const noexcept {
  // Covers all 16 bytes, as operator== does, so equal keys hash alike.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size()));
}

}  // namespace quenlor::http
