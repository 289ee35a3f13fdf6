// The web configuration file read through the store's own door, on real files in a temporary
// folder: every broken file with its message, the valid shapes, and what each builds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <map>
#include <string>

#include "web/basic_auth.hpp"
#include "web/tls_names.hpp"
#include "web/web_config_store.hpp"
#include "web_fixtures.hpp"

namespace quenlor::web {
namespace {

using testing::Files;
using testing::pki;
using testing::TempFolder;
using testing::tlsSection;

// Feeds configuration texts to WebConfigStore::open and checks either the one-line refusal or the
// policy that comes out. Tables of YAML rows drive the larger tests: each row gets its own Files
// folder, refused rows go through expectRefused, and accepted ones are examined through current()
// and, by way of nativeOf, the OpenSSL context itself. Small text builders supply what is tedious
// to write by hand: inline PEM blocks, long header lists and the folder's path in expected
// messages. Keys, certificates and the password hash come from the shared pki() fixture, so rows
// can pair them rightly or wrongly on purpose.
struct BrokenCase {
  const char* name;
  // Written out as the configuration file. Relative names in it, such as server.crt, are looked up
  // in the folder that holds that file, which is why the messages show them as $D/server.crt.
  std::string yaml;
  std::string message;  // after "web config PATH: "; $D is the folder
  // False suits a row whose message ends in a library's own words. The expected text then stops
  // where those words begin, for instance after "no PEM certificate (".
  bool whole = true;    // else the message starts with it (the rest is OpenSSL's or yaml-cpp's wording)
};

// Gives the part of the message after the key, so one wording serves min_version and max_version
// alike: oldTls("TLS10") begins "TLS10 is not offered: ". The row puts
// "tls_server_config.min_version: " in front of it.
std::string oldTls(const std::string& name) {
  return name +
         " is not offered: TLS 1.0 and 1.1 need signature algorithms the system's OpenSSL refuses (use TLS12 "
         "or TLS13)";
}

// `count` headers, ... with values of `size` bytes.
std::string manyHeaders(int count, std::size_t size) {
  // The names run from X-0 to X-(count - 1), so they never collide. A count of 65 with 1-byte
  // values breaks the limit of 64 headers and nothing else. Five values of 4000 bytes break the
  // size limit instead: X-0 to X-3 come to about 16,000 bytes, still under 16,384, and X-4 crosses
  // it, which is why that row's message names X-4.
  std::string text;
  // Four spaces of indent place each line below "headers:", which stands at two.
  for (int i = 0; i < count; ++i) text += "    X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\n";
  return text;
}

// Takes the text by value and edits that copy, so the table row keeps its placeholder. A message
// can hold several: the mismatched key names both $D/other.key and $D/server.crt.
std::string replaced(std::string text, const std::string& folder) {
  // The search starts again from the front after each replacement and ends once no "$D" is left,
  // so the folder's path must not contain "$D" itself. Other dollar signs, as in "$2a$, $2b$ or
  // $2y$", are left as they are.
  for (std::size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, folder);
  return text;
}

// The file does not load: one line, of kind config, that names the key.
void expectRefused(const BrokenCase& broken) {
  // All rows of a table fail at the same lines of this helper; the trace adds the row's name to
  // the failure so it can be told which one it was.
  SCOPED_TRACE(broken.name);
  // A fresh set of files for each row, so nothing one row writes can be seen by the next.
  const Files files(broken.yaml);
  auto store = WebConfigStore::open(files.config);
  // A fatal failure returns from this helper only, so the caller's loop goes on with the next row.
  // It also keeps the lines below from asking a store that did open for its error.
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, ErrorKind::config);
  // For the row "missing certificate" this becomes "web config PATH: tls_server_config.cert_file:
  // open FOLDER/x.pem: no such file or directory", with the real path and folder filled in.
  const std::string expected =
      "web config " + files.config + ": " + replaced(broken.message, files.folder.path());
  if (broken.whole) {
    EXPECT_EQ(store.error().message, expected);
  } else {
    // The tail is left unchecked because its wording belongs to OpenSSL or yaml-cpp and can differ
    // between their releases.
    EXPECT_THAT(store.error().message, ::testing::StartsWith(expected));
  }
  // Matters most for the rows compared by their start: a line break inside the library's tail
  // would pass the check above and be caught here.
  EXPECT_EQ(store.error().message.find('\n'), std::string::npos);
}

TEST(WebConfigAtStart, EachBrokenFileIsOneLineNamingTheFileAndTheField) {
  // The known keys are listed in a fixed order, and the comparison is exact, so a new top-level
  // section has to be added here as well.
  const std::string known = " (known: tls_server_config, http_server_config, basic_auth_users, rate_limit)";
  // A valid hash, so that the rows about a repeated user or a colon in the name fail for that
  // reason and not for the hash. The row on cost cuts it up: the first 4 characters are the
  // scheme, such as "$2b$", the next 2 are the cost, and "32" takes their place, one above the
  // highest allowed.
  const std::string hash = pki().passwordHash;
  // Each row is meant to have one fault. Those starting with tlsSection already have a matching
  // certificate and key, so the line they add is what gets refused; rows about the certificate or
  // key write the section out themselves. Where a field can go wrong in two ways, as with a
  // certificate file that is missing or is not PEM, there is a row for each, since the messages
  // differ.
  const std::vector<BrokenCase> cases = {
      {"not YAML", "tls_server_config: [a\n", "not YAML: line 2, column 1: ", false},
      {"not a map", "- a\n- b\n", "want a map, got a list"},
      {"unknown key", "tls_config: {}\n", "tls_config: unknown field" + known},
      {"unknown TLS key", tlsSection + "  cipher_suite: [x]\n",
       "tls_server_config.cipher_suite: unknown field (known: cert_file, cert, key_file, key, "
       "client_auth_type, "
       "client_ca_file, client_ca, client_allowed_sans, cipher_suites, curve_preferences, min_version, "
       "max_version, prefer_server_cipher_suites)"},
      {"unknown HTTP key", "http_server_config:\n  http3: false\n",
       "http_server_config.http3: unknown field (known: http2, headers)"},
      {"section of the wrong type", "basic_auth_users: [a]\n", "basic_auth_users: want a map, got a list"},
      {"field of the wrong type", "tls_server_config:\n  cert_file: [a]\n",
       "tls_server_config.cert_file: want a text, got a list"},
      {"key given twice", "basic_auth_users:\n  a: " + hash + "\n  a: " + hash + "\n",
       "basic_auth_users.a: given twice"},
      {"missing certificate", "tls_server_config:\n  cert_file: x.pem\n  key_file: server.key\n",
       "tls_server_config.cert_file: open $D/x.pem: no such file or directory"},
      {"missing key", "tls_server_config:\n  cert_file: server.crt\n  key_file: /nonexistent/k.pem\n",
       "tls_server_config.key_file: open /nonexistent/k.pem: no such file or directory"},
      {"certificate is a folder", "tls_server_config:\n  cert_file: a-folder\n  key_file: server.key\n",
       "tls_server_config.cert_file: $D/a-folder: not a regular file"},
      {"certificate without key", "tls_server_config:\n  cert_file: server.crt\n",
       "tls_server_config.cert_file: given without key_file or key"},
      {"key without certificate", "tls_server_config:\n  key_file: server.key\n",
       "tls_server_config.key_file: given without cert_file or cert"},
      {"certificate not PEM", "tls_server_config:\n  cert_file: not-pem.txt\n  key_file: server.key\n",
       "tls_server_config.cert_file: $D/not-pem.txt: no PEM certificate (", false},
      {"key not PEM", "tls_server_config:\n  cert_file: server.crt\n  key_file: not-pem.txt\n",
       "tls_server_config.key_file: $D/not-pem.txt: no unencrypted PEM private key (", false},
      {"key under a passphrase", "tls_server_config:\n  cert_file: server.crt\n  key_file: locked.key\n",
       "tls_server_config.key_file: $D/locked.key: no unencrypted PEM private key (", false},
      {"key of another certificate", "tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
       "tls_server_config.key_file: $D/other.key: does not match the certificate in $D/server.crt"},
      {"unknown client_auth_type", tlsSection + "  client_auth_type: Always\n",
       "tls_server_config.client_auth_type: unknown value \"Always\" (known: NoClientCert, "
       "RequestClientCert, "
       "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"},
      {"unknown min_version", tlsSection + "  min_version: TLS14\n",
       "tls_server_config.min_version: unknown value \"TLS14\" (known: TLS12, TLS13)"},
      {"unknown max_version", tlsSection + "  max_version: tls13\n",
       "tls_server_config.max_version: unknown value \"tls13\" (known: TLS12, TLS13)"},
      {"max below min", tlsSection + "  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config.max_version: TLS12 is older than min_version TLS13"},
      // The system's OpenSSL would refuse every such handshake: a setting that does nothing.
      {"min_version TLS10", tlsSection + "  min_version: TLS10\n",
       "tls_server_config.min_version: " + oldTls("TLS10")},
      {"min_version TLS11", tlsSection + "  min_version: TLS11\n",
       "tls_server_config.min_version: " + oldTls("TLS11")},
      {"max_version TLS11", tlsSection + "  max_version: TLS11\n",
       "tls_server_config.max_version: " + oldTls("TLS11")},
      {"max_version TLS10", tlsSection + "  max_version: TLS10\n",
       "tls_server_config.max_version: " + oldTls("TLS10")},
      // TLS settings without a certificate and key would leave the listener on plain HTTP.
      {"client certificates without certificate and key",
       "tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n",
       "tls_server_config.cert_file: missing: client_auth_type is given, but without a certificate and key "
       "(cert_file or cert, key_file or key) the listener would speak plain HTTP"},
      {"a version without certificate and key", "tls_server_config:\n  min_version: TLS13\n",
       "tls_server_config.cert_file: missing: min_version is given, but without a certificate and key "
       "(cert_file or cert, key_file or key) the listener would speak plain HTTP"},
      {"a curve without certificate and key", "tls_server_config:\n  curve_preferences: [X25519]\n",
       "tls_server_config.cert_file: missing: curve_preferences is given, but without a certificate and key "
       "(cert_file or cert, key_file or key) the listener would speak plain HTTP"},
      {"empty cert_file", "tls_server_config:\n  cert_file: \"\"\n  key_file: server.key\n",
       "tls_server_config.cert_file: empty (leave the field out for its default)"},
      {"cert_file without a value", "tls_server_config:\n  cert_file:\n  key_file: server.key\n",
       "tls_server_config.cert_file: empty (leave the field out for its default)"},
      {"empty key_file", "tls_server_config:\n  cert_file: server.crt\n  key_file: ''\n",
       "tls_server_config.key_file: empty (leave the field out for its default)"},
      {"empty client_auth_type", tlsSection + "  client_auth_type: \"\"\n",
       "tls_server_config.client_auth_type: empty (leave the field out for its default)"},
      {"verifying without a CA", tlsSection + "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file: needed by client_auth_type RequireAndVerifyClientCert (or "
       "client_ca, "
       "inline)"},
      {"CA without asking for certificates", tlsSection + "  client_ca_file: ca.crt\n",
       "tls_server_config.client_ca_file: given, but client_auth_type NoClientCert (the default) asks for no "
       "client certificate"},
      {"missing CA", tlsSection + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: nope.crt\n",
       "tls_server_config.client_ca_file: open $D/nope.crt: no such file or directory"},
      {"CA not PEM",
       tlsSection + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: not-pem.txt\n",
       "tls_server_config.client_ca_file: $D/not-pem.txt: no PEM certificate (", false},
      {"hash that is not bcrypt", "basic_auth_users:\n  alice: $1$salt$hash\n",
       "basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)"},
      {"bcrypt hash of a cost beyond 31",
       "basic_auth_users:\n  alice: \"" + hash.substr(0, 4) + "32" + hash.substr(6) + "\"\n",
       "basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)"},
      {"user name with a colon", "basic_auth_users:\n  \"a:b\": " + hash + "\n",
       "basic_auth_users.a:b: a user name is not empty and has no colon"},
      {"header name that is not a token", "http_server_config:\n  headers:\n    \"Bad Name\": x\n",
       "http_server_config.headers.\"Bad Name\": not a header name (an HTTP token)"},
      {"header value with a line feed", "http_server_config:\n  headers:\n    X-A: \"a\\nb\"\n",
       "http_server_config.headers.X-A: a header value holds no control byte but a tab"},
      {"header value with a NUL", "http_server_config:\n  headers:\n    X-A: \"a\\0b\"\n",
       "http_server_config.headers.X-A: a header value holds no control byte but a tab"},
      {"header value with a carriage return", "http_server_config:\n  headers:\n    X-A: \"a\\rb\"\n",
       "http_server_config.headers.X-A: a header value holds no control byte but a tab"},
      {"header value with \\x01", "http_server_config:\n  headers:\n    X-A: \"a\\x01b\"\n",
       "http_server_config.headers.X-A: a header value holds no control byte but a tab"},
      {"header value with DEL", "http_server_config:\n  headers:\n    X-A: \"a\\x7fb\"\n",
       "http_server_config.headers.X-A: a header value holds no control byte but a tab"},
      {"header value with ESC", "http_server_config:\n  headers:\n    X-A: \"\\e[31mred\"\n",
       "http_server_config.headers.X-A: a header value holds no control byte but a tab"},
      {"more than 64 headers", "http_server_config:\n  headers:\n" + manyHeaders(65, 1),
       "http_server_config.headers: more than 64 headers"},
      {"headers of more than 16 KiB", "http_server_config:\n  headers:\n" + manyHeaders(5, 4000),
       "http_server_config.headers.X-4: the headers come to more than 16 KiB"},
      {"header twice in two letter cases", "http_server_config:\n  headers:\n    X-A: a\n    x-a: b\n",
       "http_server_config.headers.x-a: given twice"},
  };
  // The rows are independent, so one run reports each row that fails and not just the first.
  for (const BrokenCase& broken : cases) expectRefused(broken);
}

// A PEM text under a key, as a YAML block scalar in the TLS section.
std::string inlinePem(const std::string& key, const std::string& pem) {
  // The bar starts a literal block, which keeps line breaks as they are; PEM needs them. The
  // block's lines must be indented deeper than their key, hence four spaces under two.
  std::string text = "  " + key + ": |\n";
  // The step is at the end of the body, because the next start depends on where the line break was
  // found. An empty text skips the loop and leaves the key with an empty block.
  for (std::size_t at = 0; at < pem.size();) {
    // For a last line without a line break this is npos, and npos - at is then a length far past
    // the end, which substr cuts down to what is left.
    const std::size_t end = pem.find('\n', at);
    text += "    " + pem.substr(at, end - at) + "\n";
    // With "ab\ncd" the first round ends at 2 and moves on to 3; the second finds no break, copies
    // "cd" and sets the position to 5, the size, which ends the loop. With "ab\n" the position
    // reaches the size after one round, so no blank line is added. Either way the result ends in a
    // line break and the next key can simply be appended.
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  return text;
}

// One row or more for each key the shared format adds to the ones above; each message names its key.
TEST(WebConfigAtStart, EachKeysBadValueIsOneLineNamingTheKey) {
  // A complete section with its certificate and key inline. Rows that add client_ca to it show
  // that the CA's own checks are reached with inline PEM as well as with files.
  const std::string server = "tls_server_config:\n" + inlinePem("cert", pki().server.certPem) +
                             inlinePem("key", pki().server.keyPem);
  // Satisfies what client_allowed_sans depends on, a certificate that is required and verified, so
  // rows that add a bad list fail on the list itself. The client_ca row uses it to have a
  // client_ca_file already in place.
  const std::string verify = "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n";
  // The hint closes the message for an unknown suite, and two rows share it: one with a name
  // nobody knows, one with OpenSSL's own spelling, which the format does not accept either.
  const std::string suites =
      "TLS 1.2 suites by their IANA names, such as TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
  const std::string curves = "(known: CurveP256, CurveP384, CurveP521, X25519)";
  // The suite rows separate four refusals: a name not known, a TLS 1.3 suite, a known suite the
  // installed OpenSSL does not offer, and suites that do not fit the certificate's key, which is
  // ECDSA in tlsSection. One suite that is not offered spoils the list even beside a good one. The
  // rows with RC4 and 3DES rely on an OpenSSL that leaves those out. In the burst row,
  // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit number can hold.
  const std::vector<BrokenCase> cases = {
      // Inline PEM beside its file, or where a file belongs.
      {"cert and cert_file", tlsSection + inlinePem("cert", pki().server.certPem),
       "tls_server_config.cert: given beside cert_file (give one of the two)"},
      {"key and key_file", tlsSection + inlinePem("key", pki().server.keyPem),
       "tls_server_config.key: given beside key_file (give one of the two)"},
      {"client_ca and client_ca_file", tlsSection + verify + inlinePem("client_ca", pki().ca.certPem),
       "tls_server_config.client_ca: given beside client_ca_file (give one of the two)"},
      {"empty inline cert", "tls_server_config:\n  cert: \"\"\n  key_file: server.key\n",
       "tls_server_config.cert: empty (leave the field out for its default)"},
      {"inline cert without a key", "tls_server_config:\n" + inlinePem("cert", pki().server.certPem),
       "tls_server_config.cert: given without key_file or key"},
      {"inline key without a certificate", "tls_server_config:\n" + inlinePem("key", pki().server.keyPem),
       "tls_server_config.key: given without cert_file or cert"},
      {"inline cert not PEM", "tls_server_config:\n  cert: hello\n  key_file: server.key\n",
       "tls_server_config.cert: no PEM certificate (", false},
      {"inline key not PEM", "tls_server_config:\n  cert_file: server.crt\n  key: hello\n",
       "tls_server_config.key: no unencrypted PEM private key (", false},
      {"inline key of another certificate",
       "tls_server_config:\n  cert_file: server.crt\n" + inlinePem("key", pki().otherServer.keyPem),
       "tls_server_config.key: does not match the certificate in $D/server.crt"},
      {"key file of another inline certificate",
       "tls_server_config:\n" + inlinePem("cert", pki().server.certPem) + "  key_file: other.key\n",
       "tls_server_config.key_file: $D/other.key: does not match the certificate in tls_server_config.cert"},
      {"inline client_ca not PEM",
       server + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca: hello\n",
       "tls_server_config.client_ca: no PEM certificate (", false},
      {"inline client_ca without asking for certificates", server + inlinePem("client_ca", pki().ca.certPem),
       "tls_server_config.client_ca: given, but client_auth_type NoClientCert (the default) asks for no "
       "client "
       "certificate"},
      {"PEM text under key_file",
       "tls_server_config:\n  cert_file: server.crt\n" + inlinePem("key_file", pki().server.keyPem),
       "tls_server_config.key_file: holds PEM text, not a path (inline PEM goes under key)"},
      // client_allowed_sans: only where a certificate must be sent and must verify.
      {"allowed SANs with the default kind", tlsSection + "  client_allowed_sans: [client]\n",
       "tls_server_config.client_allowed_sans: given, but client_auth_type NoClientCert (the default) lets "
       "clients in without a verified certificate (use RequireAndVerifyClientCert)"},
      {"allowed SANs with NoClientCert",
       tlsSection + "  client_auth_type: NoClientCert\n  client_allowed_sans: [a]\n",
       "tls_server_config.client_allowed_sans: given, but client_auth_type NoClientCert lets clients in "
       "without "
       "a verified certificate (use RequireAndVerifyClientCert)"},
      {"allowed SANs with VerifyClientCertIfGiven",
       tlsSection +
           "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n  client_allowed_sans: "
           "[a]\n",
       "tls_server_config.client_allowed_sans: given, but client_auth_type VerifyClientCertIfGiven lets "
       "clients "
       "in without a verified certificate (use RequireAndVerifyClientCert)"},
      {"allowed SANs as a text", tlsSection + verify + "  client_allowed_sans: client\n",
       "tls_server_config.client_allowed_sans: want a list, got a text"},
      {"allowed SANs empty", tlsSection + verify + "  client_allowed_sans: []\n",
       "tls_server_config.client_allowed_sans: empty (leave the field out for its default)"},
      {"allowed SAN empty", tlsSection + verify + "  client_allowed_sans: [a, \"\"]\n",
       "tls_server_config.client_allowed_sans: an empty entry"},
      {"allowed SAN a map", tlsSection + verify + "  client_allowed_sans: [{a: b}]\n",
       "tls_server_config.client_allowed_sans: want a list of texts, got a map"},
      // cipher_suites: the format's names for TLS 1.2 suites this OpenSSL offers.
      {"unknown cipher suite",
       tlsSection + "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, ECDHE-RSA]\n",
       "tls_server_config.cipher_suites: unknown cipher suite \"ECDHE-RSA\" (" + suites + ")"},
      {"OpenSSL's name for a suite", tlsSection + "  cipher_suites: [ECDHE-ECDSA-AES128-GCM-SHA256]\n",
       "tls_server_config.cipher_suites: unknown cipher suite \"ECDHE-ECDSA-AES128-GCM-SHA256\" (" + suites +
           ")"},
      {"a TLS 1.3 suite", tlsSection + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: TLS_AES_128_GCM_SHA256 is a TLS 1.3 suite; those are not "
       "configurable "
       "(list TLS 1.2 suites only)"},
      {"a suite this OpenSSL no longer offers",
       tlsSection + "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_RSA_WITH_RC4_128_SHA]\n",
       "tls_server_config.cipher_suites: TLS_RSA_WITH_RC4_128_SHA is not offered by this system's OpenSSL"},
      {"only suites this OpenSSL no longer offers",
       tlsSection + "  cipher_suites: [TLS_RSA_WITH_3DES_EDE_CBC_SHA]\n",
       "tls_server_config.cipher_suites: TLS_RSA_WITH_3DES_EDE_CBC_SHA is not offered by this system's "
       "OpenSSL"},
      {"only suites for another kind of key",
       tlsSection + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: none of them can be used with the certificate's key (list a suite "
       "with ECDSA in its name)"},
      {"a suite given twice",
       tlsSection + "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, "
                    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: \"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\" given twice"},
      {"suites under TLS 1.3 only",
       tlsSection + "  min_version: TLS13\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: given, but min_version TLS13 leaves no TLS 1.2 for them to apply "
       "to"},
      {"suites as a text", tlsSection + "  cipher_suites: TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n",
       "tls_server_config.cipher_suites: want a list, got a text"},
      {"no suites", tlsSection + "  cipher_suites:\n",
       "tls_server_config.cipher_suites: empty (leave the field out for "
       "its default)"},
      // curve_preferences: the four curves.
      {"unknown curve", tlsSection + "  curve_preferences: [CurveP256, CurveP224]\n",
       "tls_server_config.curve_preferences: unknown curve \"CurveP224\" " + curves},
      {"OpenSSL's name for a curve", tlsSection + "  curve_preferences: [P-256]\n",
       "tls_server_config.curve_preferences: unknown curve \"P-256\" " + curves},
      {"a curve given twice", tlsSection + "  curve_preferences: [X25519, X25519]\n",
       "tls_server_config.curve_preferences: \"X25519\" given twice"},
      {"curves as a map", tlsSection + "  curve_preferences: {X25519: 1}\n",
       "tls_server_config.curve_preferences: want a list, got a map"},
      // The booleans.
      {"prefer_server_cipher_suites not a boolean", tlsSection + "  prefer_server_cipher_suites: server\n",
       "tls_server_config.prefer_server_cipher_suites: want true or false, got \"server\""},
      {"prefer_server_cipher_suites a list", tlsSection + "  prefer_server_cipher_suites: [true]\n",
       "tls_server_config.prefer_server_cipher_suites: want true or false, got a list"},
      {"http2 not a boolean", "http_server_config:\n  http2: 2\n",
       "http_server_config.http2: want true or false, got \"2\""},
      // rate_limit.
      {"unknown rate_limit key", "rate_limit:\n  rate: 10\n",
       "rate_limit.rate: unknown field (known: interval, burst)"},
      {"rate_limit a list", "rate_limit: [1s, 5]\n", "rate_limit: want a map, got a list"},
      {"interval without a unit", "rate_limit:\n  interval: 5\n  burst: 1\n",
       "rate_limit.interval: not a duration of 0 or more: \"5\" (write it as 1s, 100ms, 1m; 0 is no limit)"},
      {"negative interval", "rate_limit:\n  interval: -1s\n  burst: 1\n",
       "rate_limit.interval: not a duration of 0 or more: \"-1s\" (write it as 1s, 100ms, 1m; 0 is no "
       "limit)"},
      {"interval in words", "rate_limit:\n  interval: one second\n  burst: 1\n",
       "rate_limit.interval: not a duration of 0 or more: \"one second\" (write it as 1s, 100ms, 1m; 0 is no "
       "limit)"},
      {"negative burst", "rate_limit:\n  interval: 1s\n  burst: -1\n",
       "rate_limit.burst: not a whole number of 0 or more: \"-1\""},
      {"burst with a fraction", "rate_limit:\n  interval: 1s\n  burst: 1.5\n",
       "rate_limit.burst: not a whole number of 0 or more: \"1.5\""},
      {"burst beyond 64 bits", "rate_limit:\n  interval: 1s\n  burst: 18446744073709551616\n",
       "rate_limit.burst: not a whole number of 0 or more: \"18446744073709551616\""},
      {"burst 0 under an interval", "rate_limit:\n  interval: 100ms\n  burst: 0\n",
       "rate_limit.burst: 0 lets no request through while interval is 100ms (give 1 or more)"},
      {"no burst under an interval", "rate_limit:\n  interval: 1m30s\n",
       "rate_limit.burst: 0 lets no request through while interval is 1m30s (give 1 or more)"},
  };
  for (const BrokenCase& broken : cases) expectRefused(broken);
}

// An inline key is a secret: no message about it, or about its text put where a path belongs,
// shows any of it.
TEST(WebConfigAtStart, AnInlineKeyNeverReachesAMessage) {
  // The key of the other server, so that even the intact key in the first text is refused: it does
  // not match server.crt.
  const std::string& key = pki().otherServer.keyPem;
  // Starts after the BEGIN line. Forty characters stay within the first base64 line, as PEM lines
  // are 64 long, so the piece holds no line break and can also stand in quotes as a path.
  const std::string body = key.substr(key.find('\n') + 1, 40);  // a piece of the key's own base64
  // Five routes by which key text could end up in an error: a key that does not match, one cut in
  // half, the whole PEM where a path belongs, a bare piece of it as the path beside the inline
  // key, and a good key in a file refused for another field.
  const std::vector<std::string> files = {
      "tls_server_config:\n  cert_file: server.crt\n" + inlinePem("key", key),
      "tls_server_config:\n  cert_file: server.crt\n" + inlinePem("key", key.substr(0, key.size() / 2)),
      "tls_server_config:\n  cert_file: server.crt\n" + inlinePem("key_file", key),
      "tls_server_config:\n  cert_file: server.crt\n  key_file: \"" + body + "\"\n" + inlinePem("key", key),
      "tls_server_config:\n  cert_file: server.crt\n" + inlinePem("key", key) + "  min_version: TLS14\n",
  };
  for (const std::string& yaml : files) {
    SCOPED_TRACE(yaml);
    const Files written(yaml);
    auto store = WebConfigStore::open(written.config);
    // Each text has to be refused, or there would be no message to search and the test would prove
    // nothing.
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().message.find(body), std::string::npos) << store.error().message;
    // Catches the marker lines, which the base64 piece above would miss. The search minds letter
    // case, so the regular wording "no unencrypted PEM private key" does not set it off.
    EXPECT_EQ(store.error().message.find("PRIVATE KEY"), std::string::npos) << store.error().message;
  }
}

// Every TLS 1.2 suite name the format has maps to the suite OpenSSL itself files under that IANA
// name, where this OpenSSL has it (whether it is offered is asked when the context is built).
TEST(TlsNames, EachSuiteIsTheOneOpenSslKnowsByItsIanaName) {
  // The list has 22 names: three with RC4, two with 3DES and 17 others. The floor on the count at
  // the end of the loop depends on these numbers.
  const std::vector<std::string> names = {
      "TLS_RSA_WITH_RC4_128_SHA",
      "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
      "TLS_RSA_WITH_AES_128_CBC_SHA",
      "TLS_RSA_WITH_AES_256_CBC_SHA",
      "TLS_RSA_WITH_AES_128_CBC_SHA256",
      "TLS_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
      "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  // Counts the names really compared with OpenSSL, since the loop passes over those it does not
  // know.
  int checked = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Must be found whether or not OpenSSL knows the name, so this is asserted before the skip.
    // Names missing here would be reported as unknown suites, not as suites that are not offered.
    const auto suite = cipherSuiteNamed(name);
    ASSERT_TRUE(suite);
    // A build without RC4 and 3DES (Debian's) knows no name for those five.
    const std::string_view known = OPENSSL_cipher_name(name.c_str());
    // OPENSSL_cipher_name answers "(NONE)", not a null pointer, for a name it does not know.
    if (known == "(NONE)") continue;
    // Compares OpenSSL's own spelling: TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 has to give
    // ECDHE-ECDSA-AES128-GCM-SHA256.
    EXPECT_EQ(suite->openSsl, known);
    ++checked;
  }
  // 22 names less the five with RC4 or 3DES leave 17. Without this floor the test would pass even
  // if OpenSSL knew none of the names and each round had been skipped.
  EXPECT_GE(checked, 17);
  for (const char* name :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    // TLS 1.3 names stay out of the first lookup and are recognised by the second. That split is
    // what lets the configuration say "those are not configurable" where it would otherwise call
    // the suite unknown.
    EXPECT_FALSE(cipherSuiteNamed(name));
    EXPECT_TRUE(isTls13SuiteName(name));
  }
  // Names OpenSSL knows but the format does not.
  for (const char* name : {"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_PSK_WITH_AES_128_GCM_SHA256"}) {
    EXPECT_FALSE(cipherSuiteNamed(name));
  }
}

// The service writes these itself on some responses; a configured copy would contradict it.
TEST(WebConfigAtStart, HeadersTheServiceSetsAreRefused) {
  // The letter cases are mixed on purpose: header names compare without regard to case, so
  // "content-type" and "TRANSFER-ENCODING" have to be caught like "Date".
  for (const char* name : {"Date", "content-type", "Content-Length", "TRANSFER-ENCODING", "Connection",
                           "WWW-Authenticate", "location", "Retry-After", "Content-Encoding", "vary"}) {
    SCOPED_TRACE(name);
    // The value x is a fine header value, so the name is the one thing left to refuse.
    const Files files(std::string("http_server_config:\n  headers:\n    ") + name + ": x\n");
    auto store = WebConfigStore::open(files.config);
    ASSERT_FALSE(store.ok());
    // The message repeats the name as the file spells it, not in a standard form, so the user can
    // find it by searching the file.
    EXPECT_EQ(store.error().message, "web config " + files.config + ": http_server_config.headers." + name +
                                         ": set by the service itself");
  }
}

// Files that are not what a configuration names: devices, FIFOs without a writer, loops, sockets,
// huge files. Each is refused at once, naming the field.
TEST(WebConfigAtStart, HostileFilesAreRefusedNamingTheField) {
  // Has no flag for a partial match: these messages contain no library wording and are compared
  // whole.
  struct Case {
    const char* name;
    std::string yaml;     // "$D" is the folder
    std::string message;  // after "web config PATH: "
  };
  // Two kinds of message appear. A socket and a symlink loop already fail in open(), so theirs
  // begins with "open" and gives the system's reason. /dev/zero and the FIFO are refused for not
  // being regular files, and the huge file for its size. Reading /dev/zero would never reach an
  // end, and an ordinary open of a FIFO for reading waits for a writer, so a missing check shows
  // up here as a test that hangs.
  const std::vector<Case> cases = {
      {"certificate is /dev/zero", "tls_server_config:\n  cert_file: /dev/zero\n  key_file: server.key\n",
       "tls_server_config.cert_file: /dev/zero: not a regular file"},
      {"key is a FIFO without a writer", "tls_server_config:\n  cert_file: server.crt\n  key_file: fifo\n",
       "tls_server_config.key_file: $D/fifo: not a regular file"},
      {"CA is a socket",
       tlsSection + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: socket\n",
       "tls_server_config.client_ca_file: open $D/socket: no such device or address"},
      {"certificate is a symlink loop", "tls_server_config:\n  cert_file: loop\n  key_file: server.key\n",
       "tls_server_config.cert_file: open $D/loop: too many levels of symbolic links"},
      {"certificate over 1 MiB", "tls_server_config:\n  cert_file: huge.pem\n  key_file: server.key\n",
       "tls_server_config.cert_file: $D/huge.pem: larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Files files(c.yaml);
    const std::string folder = files.folder.path();
    // Each row gets the full set of odd files, though it names at most one. Mode 0600 lets the
    // owner read the FIFO, so permissions are not what stops it.
    ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
    // A link that points to itself: following it never arrives, and the system gives up with "too
    // many levels of symbolic links".
    ASSERT_EQ(::symlink((folder + "/loop").c_str(), (folder + "/loop").c_str()), 0);
    // 1 MiB and one byte of filler after a valid certificate. With the PEM first, a reader that
    // merely stopped at the limit would still find a good certificate, so it takes a real size
    // check to refuse this file.
    files.folder.write("huge.pem", pki().server.certPem + std::string((1 << 20) + 1, '#'));
    // Held in a named variable so that it lasts until after the open below.
    const testing::BoundSocket socket(folder + "/socket");
    // Socket paths have a short length limit, so binding can fail in a deeply nested temporary
    // folder. Stopping here keeps that apart from a wrong message by the store.
    ASSERT_TRUE(socket.bound());
    auto store = WebConfigStore::open(files.config);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().message, "web config " + files.config + ": " + replaced(c.message, folder));
  }

  // The configuration file itself.
  const TempFolder folder;
  // The FIFO takes the place of the configuration file, which has to pass the same check on its
  // kind as the files it names.
  ASSERT_EQ(::mkfifo((folder / "web.yml").c_str(), 0600), 0);
  for (const std::string& path : {folder / "web.yml", std::string("/dev/zero")}) {
    auto store = WebConfigStore::open(path);
    ASSERT_FALSE(store.ok());
    // The path appears twice: first as the configuration being loaded, then as the file that could
    // not be read. For a certificate, the field's name stands between the two.
    EXPECT_EQ(store.error().message, "web config " + path + ": " + path + ": not a regular file");
  }
  // Two characters, 1,048,576 of filler and a line break make 1,048,579 bytes, three over 1 MiB.
  // The text is a single YAML comment, which would load as an empty configuration if it were
  // shorter, so the size alone is at fault.
  const std::string huge = folder.write("huge.yml", "# " + std::string(1 << 20, 'x') + "\n");
  auto store = WebConfigStore::open(huge);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "web config " + huge + ": " + huge + ": larger than 1 MiB");
}

// A missing file is an error, unlike an empty one, which loads and means plain HTTP without users.
// A mistyped path therefore cannot quietly switch TLS and passwords off.
TEST(WebConfigAtStart, AMissingFileNamesItself) {
  const TempFolder folder;
  auto store = WebConfigStore::open(folder / "web.yml");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "web config " + (folder / "web.yml") + ": open " + (folder / "web.yml") +
                                       ": no such file or directory");
}

// Inside YAML's double quotes the \n is an escape, so the user's name really holds a line feed.
// The message prints the name quoted and with the escape written out; printed raw it would break
// the error into two lines. What gets refused is the value, which is no bcrypt hash.
TEST(WebConfigAtStart, ControlBytesInNamesStayOnOneLine) {
  const Files files("basic_auth_users:\n  \"al\\nice\": nohash\n");
  auto store = WebConfigStore::open(files.config);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message,
            "web config " + files.config +
                ": basic_auth_users.\"al\\nice\": not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)");
}

// Null stands for a policy without TLS, so callers check it before any OpenSSL call. The pointer
// is borrowed: the context still belongs to the policy, so a caller has to keep the policy for as
// long as it uses the pointer.
SSL_CTX* nativeOf(const http::ListenerPolicy& policy) {
  return policy.tls() ? policy.tls()->native_handle() : nullptr;
}

// The defaults describe what tlsSection alone builds, so a row states just what its own keys
// change.
struct ValidCase {
  const char* name;
  std::string yaml;
  // When false, the three fields below are not looked at, as there is no context to ask.
  bool tls;
  int verifyMode = SSL_VERIFY_NONE;
  int minVersion = TLS1_2_VERSION;
  // OpenSSL reports 0 when no upper bound is set, which is different from reporting TLS 1.3.
  int maxVersion = 0;  // the newest
};

TEST(WebConfigAtStart, ValidFilesBuildTheirPolicy) {
  const std::string ca = "  client_ca_file: ca.crt\n";
  // The first mode asks the client for a certificate but accepts a client that sends none; the
  // second ends the handshake in that case. Two kinds share each mode, for example
  // RequestClientCert and VerifyClientCertIfGiven, because the mode does not say whether the
  // certificate must also lead back to the CA.
  const int peer = SSL_VERIFY_PEER, required = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  // The first five rows are ways of configuring nothing. A section name with no value counts as
  // left out, whereas an empty cert_file inside a section is refused.
  const std::vector<ValidCase> cases = {
      {"empty file", "", false},
      {"only a comment", "# nothing yet\n", false},
      {"empty map", "{}\n", false},
      {"empty sections", "tls_server_config:\nbasic_auth_users:\nhttp_server_config:\n  headers:\n", false},
      {"empty TLS section", "tls_server_config: {}\n", false},
      {"TLS with defaults", tlsSection, true},
      {"NoClientCert", tlsSection + "  client_auth_type: NoClientCert\n", true},
      {"RequestClientCert", tlsSection + "  client_auth_type: RequestClientCert\n", true, peer},
      {"RequireAnyClientCert", tlsSection + "  client_auth_type: RequireAnyClientCert\n", true, required},
      {"VerifyClientCertIfGiven", tlsSection + "  client_auth_type: VerifyClientCertIfGiven\n" + ca, true,
       peer},
      {"RequireAndVerifyClientCert", tlsSection + "  client_auth_type: RequireAndVerifyClientCert\n" + ca,
       true, required},
      {"only 1.2", tlsSection + "  min_version: TLS12\n  max_version: TLS12\n", true, SSL_VERIFY_NONE,
       TLS1_2_VERSION, TLS1_2_VERSION},
      {"only 1.3", tlsSection + "  min_version: TLS13\n  max_version: TLS13\n", true, SSL_VERIFY_NONE,
       TLS1_3_VERSION, TLS1_3_VERSION},
      {"certificate and key in one file", "tls_server_config:\n  cert_file: both.pem\n  key_file: both.pem\n",
       true},
  };
  for (const ValidCase& valid : cases) {
    SCOPED_TRACE(valid.name);
    const Files files(valid.yaml);
    // The key comes before the certificate, so each has to be found by its kind of PEM block and
    // not by being first in the file. It must be written before the store opens, which reads it.
    files.folder.write("both.pem", pki().server.keyPem + pki().server.certPem);
    auto store = WebConfigStore::open(files.config);
    ASSERT_TRUE(store.ok()) << store.error().message;
    const auto policy = (*store)->current();
    ASSERT_TRUE(policy);
    SSL_CTX* native = nativeOf(*policy);
    // Fatal, because the checks below depend on it: a row that expects TLS but got none would
    // otherwise pass silently through the skip.
    ASSERT_EQ(native != nullptr, valid.tls);
    // No value means the request may go on. None of these files lists a user, so a request without
    // credentials is let in.
    EXPECT_EQ(policy->authorize(http::Request{}), std::nullopt);
    EXPECT_TRUE(policy->extraHeaders().empty());
    if (!native) continue;
    EXPECT_EQ(SSL_CTX_get_verify_mode(native), valid.verifyMode);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), valid.minVersion);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(native), valid.maxVersion);
    EXPECT_EQ(SSL_CTX_check_private_key(native), 1);
  }
}

// The TLS 1.2 suites a context offers, in its order (TLS 1.3's are left out).
std::vector<std::string> tls12Suites(SSL_CTX* native) {
  std::vector<std::string> names;
  // The list belongs to the context, so it is not freed here.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(native);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    // Filters out TLS 1.3 instead of asking for "TLSv1.2", because OpenSSL gives the version a
    // suite dates from: older ones such as AES128-SHA report an earlier protocol although TLS 1.2
    // can use them.
    if (std::string_view(SSL_CIPHER_get_version(cipher)) != "TLSv1.3")
      names.emplace_back(SSL_CIPHER_get_name(cipher));
  }
  return names;
}

// One file holding every key of the shared format (a PEM text once as a file, once inline, since a
// file gives one of the two), and what each key builds.
TEST(WebConfigAtStart, AFileWithEveryKeyOfTheFormatLoads) {
  struct Case {
    const char* name;
    std::string pems;  // certificate, key and client CA
    // The two rows take opposite values, so both settings of prefer_server_cipher_suites are seen
    // to reach the context.
    bool preferServer;
  };
  const std::vector<Case> cases = {
      {"PEM files", "  cert_file: server.crt\n  key_file: server.key\n", true},
      {"inline PEM", inlinePem("cert", pki().server.certPem) + inlinePem("key", pki().server.keyPem), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Read from the row's text: the file form has "cert_file", the inline form has "cert: |". PEM
    // text cannot match by chance, as base64 has no underscore.
    const bool inlined = test.pems.find("cert_file") == std::string::npos;
    // The client CA follows the form of the row's other PEM texts, so one file is all paths and
    // the other all inline. The suite with RSA in its name is accepted although the key is ECDSA,
    // since the other two fit the key; a list with none that fit is refused.
    const Files files("tls_server_config:\n" + test.pems +
                      "  client_auth_type: RequireAndVerifyClientCert\n" +
                      (inlined ? inlinePem("client_ca", pki().ca.certPem) : "  client_ca_file: ca.crt\n") +
                      "  client_allowed_sans: [client, 127.0.0.1, ops@example.net, spiffe://example.net/a]\n"
                      "  cipher_suites:\n"
                      "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
                      "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
                      "    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
                      "  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]\n"
                      "  min_version: TLS12\n"
                      "  max_version: TLS13\n"
                      "  prefer_server_cipher_suites: " +
                      (test.preferServer ? "true" : "false") +
                      "\n"
                      "http_server_config:\n"
                      "  http2: true\n"
                      "  headers:\n"
                      "    X-Frame-Options: deny\n"
                      "basic_auth_users:\n"
                      "  alice: " +
                      pki().passwordHash +
                      "\n"
                      "rate_limit:\n"
                      "  interval: 1h\n"
                      "  burst: 2\n");
    auto store = WebConfigStore::open(files.config);
    ASSERT_TRUE(store.ok()) << store.error().message;
    const auto policy = (*store)->current();
    SSL_CTX* native = nativeOf(*policy);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
    EXPECT_EQ((SSL_CTX_get_options(native) & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, test.preferServer);
    // The same three suites under OpenSSL's names and in the file's order. ChaCha20 stands first,
    // so falling back to OpenSSL's default order or adding a suite would break the equality.
    const std::vector<std::string> suites = {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES128-GCM-SHA256",
                                             "ECDHE-RSA-AES256-GCM-SHA384"};
    EXPECT_EQ(tls12Suites(native), suites);
    EXPECT_EQ(testing::commonNameOf(SSL_CTX_get0_certificate(native)), "server");
    EXPECT_EQ(SSL_CTX_check_private_key(native), 1);
    EXPECT_EQ(policy->extraHeaders(), (http::HeaderFields{{"X-Frame-Options", "deny"}}));
    http::Request request;
    request.headers = {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}};  // alice:secret
    // Passes because the fixture's hash was made from the password "secret" and the file lists
    // alice. This is the accepting side; HeadersAndUsersReachThePolicy also shows a request being
    // turned away.
    EXPECT_EQ(policy->authorize(request), std::nullopt);
    // A burst of 2 lets two requests from one address through and the third gets the 429. The
    // calls use the same default address, so they share one allowance, and an interval of 1h is
    // long enough that none of it comes back while the test runs.
    EXPECT_EQ(policy->limitRate(http::ClientAddress{}), std::nullopt);
    EXPECT_EQ(policy->limitRate(http::ClientAddress{}), std::nullopt);
    const auto limited = policy->limitRate(http::ClientAddress{});
    // Asserted before the value is used, as reading the status of an empty optional would be
    // undefined.
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429u);
  }
}

// Without a cipher_suites key the context keeps OpenSSL's defaults and the server's order; with
// http2 either way, nothing else changes.
TEST(WebConfigAtStart, KeysLeftOutKeepTheirDefaults) {
  const Files defaults(tlsSection);
  // Sets http2 and rate_limit but no further TLS key, so its context has to come out like that of
  // the first file.
  const Files http2Off(tlsSection +
                       "http_server_config:\n  http2: false\nrate_limit:\n  interval: 0\n  burst: 5\n");
  auto first = WebConfigStore::open(defaults.config);
  auto second = WebConfigStore::open(http2Off.config);
  // Both stores are dereferenced in the loop header, so both must have opened.
  ASSERT_TRUE(first.ok() && second.ok());
  for (const auto& store : {*first, *second}) {
    const auto policy = store->current();
    SSL_CTX* native = nativeOf(*policy);
    ASSERT_NE(native, nullptr);
    // With prefer_server_cipher_suites left out, the server's order wins, as if the file had said
    // true.
    EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    // An untouched server context is the yardstick, not a written list, because the default suites
    // vary with the version and settings of the OpenSSL installed.
    SSL_CTX* plain = SSL_CTX_new(TLS_server_method());
    // Not fatal on purpose: an ASSERT failing here would leave the test before the context is
    // freed.
    EXPECT_EQ(tls12Suites(native), tls12Suites(plain));
    SSL_CTX_free(plain);
    // An interval of 0 is no limit, whatever the burst.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(policy->limitRate(http::ClientAddress{}), std::nullopt);
  }
}

TEST(WebConfigAtStart, RelativePathsAreTakenFromTheFilesFolder) {
  const Files files("");
  // The configuration sits one folder down, so from conf/ the name ../server.crt leads to the
  // certificate Files put at the top and keys/server.key to conf/keys/server.key. Taken from the
  // process's working folder, neither name would be found.
  const std::string config = files.folder.write(
      "conf/web.yml", "tls_server_config:\n  cert_file: ../server.crt\n  key_file: keys/server.key\n");
  // Has to exist before the store is opened, since opening reads the key and checks it against the
  // certificate.
  files.folder.write("conf/keys/server.key", pki().server.keyPem);
  auto store = WebConfigStore::open(config);
  ASSERT_TRUE(store.ok()) << store.error().message;
  // The policy may be gone once this statement ends, so the pointer is compared with null and not
  // kept.
  EXPECT_NE(nativeOf(*(*store)->current()), nullptr);
}

// 64 headers, the most a file may add to every response; a tab and bytes from 0x80 on are values too.
TEST(WebConfigAtStart, HeadersAndUsersReachThePolicy) {
  // Four named headers and 60 generated ones make exactly 64. Their values come to a little over
  // 12,000 bytes, so the file reaches the limit on the count while staying below the 16 KiB limit.
  const Files files("basic_auth_users:\n  alice: " + pki().passwordHash +
                    "\nhttp_server_config:\n  headers:\n    Strict-Transport-Security: max-age=31536000\n"
                    "    X-Frame-Options: deny\n    X-Empty: \"\"\n    X-Tab: \"a\\tb \xc3\xa9\"\n" +
                    manyHeaders(60, 200));
  auto store = WebConfigStore::open(files.config);
  ASSERT_TRUE(store.ok()) << store.error().message;
  const auto policy = (*store)->current();
  // Listed in the file's order, because the comparison covers order as well as content. X-Empty
  // keeps its empty value: for a header that is allowed, while an empty TLS field is an error.
  http::HeaderFields expected = {{"Strict-Transport-Security", "max-age=31536000"},
                                 {"X-Frame-Options", "deny"},
                                 {"X-Empty", ""},
                                 {"X-Tab", "a\tb \xc3\xa9"}};
  for (int i = 0; i < 60; ++i) expected.emplace_back("X-" + std::to_string(i), std::string(200, 'v'));
  EXPECT_EQ(policy->extraHeaders(), expected);
  http::Request request;
  // With a user configured, a request without an Authorization header gets a refusal. The same
  // request object then passes once the right credentials are added.
  EXPECT_NE(policy->authorize(request), std::nullopt);
  request.headers = {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}};  // alice:secret
  EXPECT_EQ(policy->authorize(request), std::nullopt);
}

}  // namespace
}  // namespace quenlor::web
