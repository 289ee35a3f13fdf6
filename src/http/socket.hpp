#pragma once
// The texts log lines give for socket failures and addresses.

#include <sys/socket.h>

#include <string>

namespace quenlor::http {

// "127.0.0.1:9201" or "[::1]:9201".
std::string endpointText(const sockaddr_storage& address);

// The address of a connected socket's peer; empty when the socket has none any more.
std::string peerText(int fd);

}  // namespace quenlor::http
