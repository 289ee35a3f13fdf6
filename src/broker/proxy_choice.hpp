#pragma once
// Which proxy, if any, a request goes through: the environment's rules, decided here rather than by
// libcurl, whose reading of these variables differs.

#include <functional>
#include <string>
#include <string_view>

namespace quenlor::broker {

// The proxy variables as read once; an upper-case name wins when set and non-empty.
struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD set and non-empty

  // `lookup` returns a variable's value or nullptr when unset (std::getenv in the service).
  static ProxyEnvironment read(const std::function<const char*(const char*)>& lookup);
};

struct ProxyChoice {
  enum class Kind { direct, proxy, refuse };
  Kind kind = Kind::direct;
  std::string proxy;  // the proxy URL, with "http://" added when it names no scheme
  std::string cause;  // why the request is refused
};

// `scheme` in lower case; `host` in ASCII lower case, without IPv6 brackets; `port` the effective one.
ProxyChoice chooseProxy(const ProxyEnvironment& environment, std::string_view scheme, std::string_view host,
                        long port);

// Whether NO_PROXY (or the fixed rules for localhost and loopback) sends `host` directly.
bool bypassesProxy(std::string_view noProxy, std::string_view host, long port);

}  // namespace quenlor::broker
