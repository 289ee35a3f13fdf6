/*
 * Decides whether a request goes direct, through a proxy or not at all, using variables copied
 * beforehand into a ProxyEnvironment. chooseProxy picks the proxy by scheme, settles the CGI
 * refusal, and only then asks bypassesProxy about the host. That walks the comma-separated
 * NO_PROXY list up to the first match, handing entries with a slash to matchesRange and other
 * names and addresses to matchesEntry. An entry with a malformed port or range matches nothing and
 * does not fail the request.
 */
#include "broker/proxy_choice.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/ascii_case.hpp"
#include "base/trim_space.hpp"

namespace quenlor::broker {

namespace {

// An IPv4 address is held mapped into IPv6, so one comparison serves both families.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. Text that is no
  // address, such as a host name, ends as nullopt.
  const std::string copy(text);
  Address address{};
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(address.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

bool isMappedV4(const Address& address) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), prefix, 12) == 0;
}

bool isLoopback(const Address& address) {
  if (isMappedV4(address)) return address[12] == 127;
  static constexpr Address v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == v6Loopback;
}

bool inRange(const Address& address, const Address& network, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int take = std::min(bits, 8);
    // The last byte may count in part: with 12 bits the first mask is 0xff and the second 0xf0.
    // The cast drops what the shift moves above the low byte.
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((address[static_cast<std::size_t>(i)] & mask) != (network[static_cast<std::size_t>(i)] & mask)) {
      return false;
    }
  }
  return true;
}

// "10.0.0.0/8" or "fd00::/8"; an IPv4 prefix length counts within the mapped form.
bool matchesRange(std::string_view entry, const std::optional<Address>& address) {
  const std::size_t slash = entry.find('/');
  const auto network = parseAddress(entry.substr(0, slash));
  int bits = 0;
  const std::string_view length = entry.substr(slash + 1);
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bits);
  if (!network || !address || error != std::errc{} || end != length.data() + length.size()) return false;
  const int limit = isMappedV4(*network) ? 32 : 128;
  if (bits < 0 || bits > limit) return false;
  return inRange(*address, *network, isMappedV4(*network) ? bits + 96 : bits);
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// One NO_PROXY entry other than "*" and ranges: "name", ".name", "*.name", "ip", "[ip]", each
// optionally with ":port".
bool matchesEntry(std::string entry, std::string_view host, const std::optional<Address>& address,
                  long port) {
  // 0 stands for an entry without a port, which fits every port; -1 marks one that is not a
  // number.
  long entryPort = 0;
  auto takePort = [&](std::size_t colon) {
    const std::string_view digits = std::string_view(entry).substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), entryPort);
    if (error != std::errc{} || end != digits.data() + digits.size()) entryPort = -1;
    entry.resize(colon);
  };
  if (entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') takePort(close + 1);
    // takePort cut the entry just after the bracket at most, so `close` still holds here:
    // "[::1]:80" became "[::1]" and now "::1".
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon means a port; an IPv6 address without brackets has at least two and stays
    // whole.
    takePort(entry.find(':'));
  }
  if (entryPort < 0 || (entryPort != 0 && entryPort != port) || entry.empty()) return false;

  // An entry that is an address is compared only as one, never as a name suffix.
  if (const auto entryAddress = parseAddress(entry)) return address && *address == *entryAddress;
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry.front() == '.') return endsWith(host, entry);  // subdomains only
  // The added dot keeps "example.com" from matching "badexample.com", while "a.example.com" still
  // matches.
  return host == entry || endsWith(host, "." + entry);
}

std::string withScheme(const std::string& proxy) {
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::read(const std::function<const char*(const char*)>& lookup) {
  auto either = [&](const char* upper, const char* lower) {
    const char* value = lookup(upper);
    if (value == nullptr || *value == '\0') value = lookup(lower);
    return std::string(value == nullptr ? "" : value);
  };
  ProxyEnvironment environment;
  environment.httpProxy = either("HTTP_PROXY", "http_proxy");
  environment.httpsProxy = either("HTTPS_PROXY", "https_proxy");
  environment.noProxy = either("NO_PROXY", "no_proxy");
  const char* method = lookup("REQUEST_METHOD");
  environment.cgi = method != nullptr && *method != '\0';
  return environment;
}

bool bypassesProxy(std::string_view noProxy, std::string_view host, long port) {
  const std::string lowerHost = lowerAscii(host);
  const auto address = parseAddress(lowerHost);
  // Decided before the list is read, so it holds with an empty NO_PROXY too.
  if (lowerHost == "localhost" || (address && isLoopback(*address))) return true;
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    // An environment value: white space of any kind around an entry goes, a line end too.
    const std::string entry = lowerAscii(trimWhitespace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (matchesRange(entry, address)) return true;
      continue;
    }
    if (matchesEntry(entry, lowerHost, address, port)) return true;
  }
  return false;
}

ProxyChoice chooseProxy(const ProxyEnvironment& environment, std::string_view scheme, std::string_view host,
                        long port) {
  if (scheme != "http" && scheme != "https") return {};
  const std::string& proxy = scheme == "https" ? environment.httpsProxy : environment.httpProxy;
  if (proxy.empty()) return {};
  // Under CGI, HTTP_PROXY may come from a client's "Proxy:" header: never trust it.
  if (scheme == "http" && environment.cgi) {
    // Comes before the NO_PROXY check, so even a host listed there is refused; https requests are
    // not affected.
    return {
        ProxyChoice::Kind::refuse, {}, "refusing HTTP_PROXY while REQUEST_METHOD is set (CGI environment)"};
  }
  if (bypassesProxy(environment.noProxy, host, port)) return {};
  return {ProxyChoice::Kind::proxy, withScheme(proxy), {}};
}

}  // namespace quenlor::broker
