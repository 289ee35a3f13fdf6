#pragma once
// The texts log lines give for socket failures and addresses, and the address a client is counted
// under.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quenlor::http {

// "127.0.0.1:9201" or "[::1]:9201".
std::string endpointText(const sockaddr_storage& address);

// The address of a connected socket's peer; empty when the socket has none any more.
std::string peerText(int fd);

// Who a connection counts against in the per-client share: an IPv4 address (also when it comes
// mapped into IPv6), or an IPv6 client's /64 network, which one host commonly holds whole.
struct ClientAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ClientAddress&) const = default;
};

ClientAddress clientAddressOf(const sockaddr_storage& address);

struct ClientAddressHash {
  std::size_t operator()(const ClientAddress& address) const noexcept;
};

}  // namespace quenlor::http
