/*
 * Looks up configured names in fixed tables by exact text and hands back the pair holding
 * OpenSSL's name for the same thing. Suites and curves share one search, while the TLS 1.3 suites
 * are a bare list that answers only yes or no. The tables are compile-time constants, so lookups
 * need no lock and no set-up.
 */
#include "web/tls_names.hpp"

#include <array>

namespace quenlor::web {

namespace {

// Every TLS 1.2 suite the format knows, insecure ones included: a name is looked up here, and
// whether this system's OpenSSL still offers the suite (RC4, 3DES) is asked of it when the
// context is built.
constexpr std::array<TlsName, 22> cipherSuites{{
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// No OpenSSL names here: a match only picks the error message in cipherSuitesOf, and no setting is
// made from it.
constexpr std::array<std::string_view, 3> tls13Suites{
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
};

// A curve added here must also go into the text of knownCurveNames, which is written by hand.
constexpr std::array<TlsName, 4> curves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

// Compares the format's side only, case included: "CurveP256" gives the pair with "P-256", while
// "P-256" or "curvep256" gives none. The returned copy's views point at string literals, so it may
// be kept for as long as the program runs.
template <std::size_t N>
std::optional<TlsName> named(const std::array<TlsName, N>& names, std::string_view name) {
  for (const TlsName& known : names) {
    if (known.format == name) return known;
  }
  return std::nullopt;
}

}  // namespace

// None for a TLS 1.3 suite too, so cipherSuitesOf asks isTls13SuiteName next, before it calls a
// name unknown.
std::optional<TlsName> cipherSuiteNamed(std::string_view name) {
  return named(cipherSuites, name);
}

bool isTls13SuiteName(std::string_view name) {
  for (const std::string_view suite : tls13Suites) {
    if (suite == name) return true;
  }
  return false;
}

std::optional<TlsName> curveNamed(std::string_view name) {
  return named(curves, name);
}

// Same names and order as the curves table; curvesOf puts this text in its error for an unknown
// curve.
std::string_view knownCurveNames() {
  return "CurveP256, CurveP384, CurveP521, X25519";
}

}  // namespace quenlor::web
