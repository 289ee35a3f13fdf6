#pragma once
// The operator's web configuration file: TLS for the listener, users who may ask, headers added to
// every answer. Read strictly: a key the format does not have is an error, so a misspelt setting
// is never silently ignored.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/listener_policy.hpp"

namespace quenlor::web {

// How the listener treats client certificates.
enum class ClientAuth {
  none,              // NoClientCert: none asked for
  request,           // RequestClientCert: asked for, neither required nor checked
  requireAny,        // RequireAnyClientCert: required, not checked
  verifyIfGiven,     // VerifyClientCertIfGiven: checked against client_ca_file when sent
  requireAndVerify,  // RequireAndVerifyClientCert: required and checked
};

// TLS 1.0 and 1.1 are refused at load: the system's OpenSSL would refuse their handshakes anyway.
enum class TlsVersion { tls12, tls13 };

struct TlsSettings {
  // Paths as resolved: relative ones are taken from the configuration file's folder.
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;  // empty when none is given
  ClientAuth clientAuth = ClientAuth::none;
  TlsVersion minVersion = TlsVersion::tls12;
  std::optional<TlsVersion> maxVersion;  // none: the newest the library speaks
};

struct BasicAuthUser {
  std::string name;
  std::string hash;  // bcrypt: $2a$, $2b$ or $2y$
};

struct WebConfig {
  std::optional<TlsSettings> tls;  // none: the listener speaks plain HTTP
  std::vector<BasicAuthUser> users;
  http::HeaderFields headers;
};

// The file's text, read as the file at `path` (used to resolve relative paths). An error names the
// field and the cause ("tls_server_config.min_version: unknown version \"TLS14\" ...").
Expected<WebConfig> parseWebConfig(std::string_view text, std::string_view path);

// Whether a hash has the shape of a bcrypt hash this service can check, and its cost.
std::optional<int> bcryptCost(std::string_view hash);

}  // namespace quenlor::web
