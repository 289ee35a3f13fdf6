#pragma once
// The operator's web configuration file, in the format exporters share: TLS for the listener, users
// who may ask, headers added to every response, a limit on the request rate. Read strictly: a key the
// format does not have, or a value that would do nothing, is an error, so a misspelt setting is
// never silently ignored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/listener_policy.hpp"
#include "web/tls_names.hpp"

namespace quenlor::web {

// How the listener treats client certificates.
enum class ClientAuth {
  none,              // NoClientCert: none asked for
  request,           // RequestClientCert: asked for, neither required nor checked
  requireAny,        // RequireAnyClientCert: required, not checked
  verifyIfGiven,     // VerifyClientCertIfGiven: checked against the client CA when sent
  requireAndVerify,  // RequireAndVerifyClientCert: required and checked
};

// TLS 1.0 and 1.1 are refused at load: the system's OpenSSL would refuse their handshakes anyway.
enum class TlsVersion { tls12, tls13 };

// A PEM text the operator gives as a file to read (and watch for changes) or inline in the
// configuration itself; at most one of the two.
struct PemSource {
  std::string file;  // as resolved: relative paths are taken from the configuration file's folder
  std::string text;  // inline PEM; a key's is a secret, never shown in a message

  bool given() const { return !file.empty() || !text.empty(); }
};

struct TlsSettings {
  PemSource cert;
  PemSource key;
  PemSource clientCa;  // none given: no client certificate is checked
  ClientAuth clientAuth = ClientAuth::none;
  // SANs a client certificate must carry one of (DNS, IP, e-mail or URI); empty: any the CA signed.
  std::vector<std::string> clientAllowedSans;
  // TLS 1.2 suites in the server's order of preference; empty: OpenSSL's defaults. TLS 1.3's
  // suites are not configurable.
  std::vector<TlsName> cipherSuites;
  std::vector<TlsName> curves;  // key exchange groups in order; empty: OpenSSL's defaults
  TlsVersion minVersion = TlsVersion::tls12;
  std::optional<TlsVersion> maxVersion;  // none: the newest the library speaks
  bool preferServerCipherSuites = true;  // the server's order of suites and curves wins
};

// A limit on requests over all connections: a token every `interval`, at most `burst` kept.
struct RateLimit {
  std::chrono::nanoseconds interval{0};
  std::uint64_t burst = 0;

  bool operator==(const RateLimit&) const = default;
};

struct BasicAuthUser {
  std::string name;
  std::string hash;  // bcrypt: $2a$, $2b$ or $2y$
};

struct WebConfig {
  std::optional<TlsSettings> tls;  // none: the listener speaks plain HTTP
  std::vector<BasicAuthUser> users;
  http::HeaderFields headers;
  // http_server_config.http2 is read and checked, then has nothing to do: the listener responds in
  // HTTP/1.1, and clients that would speak HTTP/2 fall back to it (no ALPN offer is made).
  std::optional<RateLimit> rateLimit;  // none: requests are not limited
};

// The file's text, read as the file at `path` (used to resolve relative paths). An error names the
// field and the cause ("tls_server_config.min_version: unknown version \"TLS14\" ...").
Expected<WebConfig> parseWebConfig(std::string_view text, std::string_view path);

// Whether a hash has the shape of a bcrypt hash this service can check, and its cost.
std::optional<int> bcryptCost(std::string_view hash);

}  // namespace quenlor::web
