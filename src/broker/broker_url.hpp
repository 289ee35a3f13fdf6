#pragma once
// A parsed query or redirect URL, on libcurl's URL API.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace quenlor::broker {

class BrokerUrl {
 public:
  // Parses `text`; the error message is the reason alone. The path is kept as it stands.
  static Expected<BrokerUrl> parse(std::string_view text);
  // Whether `text` begins with a scheme ("http:"); without one it is a relative reference, which
  // parse does not take although it is well formed.
  static bool hasScheme(std::string_view text);
  // Why `text` cannot be a URL of any kind (a control byte, a bad escape); empty when it can.
  static std::string lexicalProblem(std::string_view text);

  // The URL a Location value names, resolved against this one; the error message is the reason.
  Expected<BrokerUrl> resolve(std::string_view location) const;

  std::string scheme() const;  // lower case
  bool isHttps() const { return scheme() == "https"; }
  bool hasHost() const { return hasHost_; }
  // The host as libcurl holds it: IPv6 in brackets, with "%zone" when one was given.
  std::string host() const;
  // The host for comparisons: IDNA ASCII form, lower case, IPv6 in brackets with its zone.
  std::string comparableHost() const;
  // The host without brackets, for matching against addresses (proxy exclusions).
  std::string bareHost() const;
  long port() const;             // the given port, or the scheme's default
  std::string hostPort() const;  // "host:port" for causes
  // The Host header's value when the URL gives the scheme's default port, which libcurl would leave
  // out of the header; empty otherwise, when libcurl's own Host header is the URL's host and port.
  std::string hostHeaderWithDefaultPort() const;

  // Whether the host is an IPv4 or IPv6 address rather than a name.
  bool namesAddress() const;
  // The Host header's value as the URL is written: its host and, when the URL gives one, its port.
  // For a URL that names an address, whose host needs no conversion.
  std::string addressHostHeader() const;

  std::string requestUrl() const;  // without user information and fragment: what is requested
  // requestUrl() with `name` as the host (no zone), for a request whose TLS must name it; the error
  // message is the reason when libcurl takes no such host.
  Expected<std::string> requestUrlNaming(std::string_view name) const;
  std::string referer() const;  // the same, for a Referer header
  std::string masked() const;   // password in user information shown as "***"
  // The user information's user and password, decoded; none when the URL has no user.
  std::optional<std::pair<std::string, std::string>> credentials() const;

 private:
  struct Release {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  using Handle = std::unique_ptr<CURLU, Release>;

  BrokerUrl(Handle handle, bool hasHost) : handle_(std::move(handle)), hasHost_(hasHost) {}
  Handle duplicate() const;
  std::string part(CURLUPart which, unsigned flags = 0) const;
  std::string without(std::initializer_list<CURLUPart> parts) const;

  Handle handle_;
  bool hasHost_ = true;
};

}  // namespace quenlor::broker
