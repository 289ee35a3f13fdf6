#pragma once
// The names the exporters' web configuration format gives TLS 1.2 cipher suites and key exchange
// curves, and OpenSSL's names for the same, so a file carried over from another exporter means here
// what it meant there.

#include <optional>
#include <string_view>

namespace quenlor::web {

// One name in the format and the same thing in OpenSSL's words.
struct TlsName {
  std::string_view format;   // "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "CurveP256"
  std::string_view openSsl;  // "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256"
};

// A TLS 1.2 cipher suite by its IANA name, as the format writes it; none for a name it lacks.
std::optional<TlsName> cipherSuiteNamed(std::string_view name);

// Whether the name is one of the TLS 1.3 suites, which the format lists but cannot configure.
bool isTls13SuiteName(std::string_view name);

// A curve (CurveP256, CurveP384, CurveP521, X25519); none for another name.
std::optional<TlsName> curveNamed(std::string_view name);

// The format's curve names, in a line for a message: "CurveP256, CurveP384, CurveP521, X25519".
std::string_view knownCurveNames();

}  // namespace quenlor::web
