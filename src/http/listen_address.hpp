#pragma once
// The listen address: "host:port" read, resolved and bound to a listening socket.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace quenlor::http {

struct Listener {
  UniqueFd socket;           // bound and listening
  std::string localAddress;  // as bound, e.g. "[::]:9201"
};

// Binds "host:port" (empty host: every interface, dual-stack where the host has IPv6; the port may
// be a service name; "" is ":80"). An address that can never work (no port, a port out of range, an
// unknown service name, too many colons) is an error of kind config; a failure to look the host up
// or to bind (the port taken, say) is of kind server. The message is the line the process log gets.
Expected<Listener> bindListener(std::string_view address);

}  // namespace quenlor::http
