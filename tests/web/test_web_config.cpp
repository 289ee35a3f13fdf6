// The web configuration file read through the store's own door, on real files in a temporary
// folder: every broken file with its message, the valid shapes, and what each builds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <map>
#include <string>

#include "test_pki.hpp"
#include "web/basic_auth.hpp"
#include "web/web_config_store.hpp"

namespace quenlor::web {
namespace {

using testing::Files;
using testing::kTls;
using testing::pki;
using testing::TempFolder;

struct BrokenCase {
  const char* name;
  std::string yaml;
  std::string message;  // after "web config PATH: "; $D is the folder
  bool whole = true;    // else the message starts with it (the rest is OpenSSL's or yaml-cpp's wording)
};

std::string replaced(std::string text, const std::string& folder) {
  for (std::size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, folder);
  return text;
}

TEST(WebConfigAtStart, EachBrokenFileIsOneLineNamingTheFileAndTheField) {
  const std::string known = " (known: tls_server_config, basic_auth_users, http_server_config)";
  const std::string hash = pki().passwordHash;
  const std::vector<BrokenCase> cases = {
      {"not YAML", "tls_server_config: [a\n", "not YAML: line 2, column 1: ", false},
      {"not a map", "- a\n- b\n", "want a map, got a list"},
      {"unknown key", "tls_config: {}\n", "tls_config: unknown field" + known},
      {"unknown TLS key", kTls + "  cipher_suites: [x]\n",
       "tls_server_config.cipher_suites: unknown field (known: cert_file, key_file, client_ca_file, "
       "client_auth_type, min_version, max_version)"},
      {"unknown HTTP key", "http_server_config:\n  http2: false\n",
       "http_server_config.http2: unknown field (known: headers)"},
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
       "tls_server_config.cert_file: given without key_file"},
      {"key without certificate", "tls_server_config:\n  key_file: server.key\n",
       "tls_server_config.key_file: given without cert_file"},
      {"certificate not PEM", "tls_server_config:\n  cert_file: not-pem.txt\n  key_file: server.key\n",
       "tls_server_config.cert_file: $D/not-pem.txt: no PEM certificate (", false},
      {"key not PEM", "tls_server_config:\n  cert_file: server.crt\n  key_file: not-pem.txt\n",
       "tls_server_config.key_file: $D/not-pem.txt: no unencrypted PEM private key (", false},
      {"key under a passphrase", "tls_server_config:\n  cert_file: server.crt\n  key_file: locked.key\n",
       "tls_server_config.key_file: $D/locked.key: no unencrypted PEM private key (", false},
      {"key of another certificate", "tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
       "tls_server_config.key_file: $D/other.key: does not match the certificate in $D/server.crt"},
      {"unknown client_auth_type", kTls + "  client_auth_type: Always\n",
       "tls_server_config.client_auth_type: unknown value \"Always\" (known: NoClientCert, "
       "RequestClientCert, "
       "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"},
      {"unknown min_version", kTls + "  min_version: TLS14\n",
       "tls_server_config.min_version: unknown value \"TLS14\" (known: TLS10, TLS11, TLS12, TLS13)"},
      {"unknown max_version", kTls + "  max_version: tls13\n",
       "tls_server_config.max_version: unknown value \"tls13\" (known: TLS10, TLS11, TLS12, TLS13)"},
      {"max below the default min", kTls + "  max_version: TLS11\n",
       "tls_server_config.max_version: TLS11 is older than min_version TLS12 (the default)"},
      {"verifying without a CA", kTls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file: needed by client_auth_type RequireAndVerifyClientCert"},
      {"CA without asking for certificates", kTls + "  client_ca_file: ca.crt\n",
       "tls_server_config.client_ca_file: given, but client_auth_type NoClientCert (the default) asks for no "
       "client certificate"},
      {"missing CA", kTls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: nope.crt\n",
       "tls_server_config.client_ca_file: open $D/nope.crt: no such file or directory"},
      {"CA not PEM", kTls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: not-pem.txt\n",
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
       "http_server_config.headers.X-A: a header value holds no CR, LF or NUL"},
      {"header value with a NUL", "http_server_config:\n  headers:\n    X-A: \"a\\0b\"\n",
       "http_server_config.headers.X-A: a header value holds no CR, LF or NUL"},
      {"framing header", "http_server_config:\n  headers:\n    content-length: \"5\"\n",
       "http_server_config.headers.content-length: set by the server itself"},
      {"header twice in two letter cases", "http_server_config:\n  headers:\n    X-A: a\n    x-a: b\n",
       "http_server_config.headers.x-a: given twice"},
  };
  for (const BrokenCase& broken : cases) {
    SCOPED_TRACE(broken.name);
    const Files files(broken.yaml);
    auto store = WebConfigStore::open(files.config);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind, ErrorKind::config);
    const std::string expected =
        "web config " + files.config + ": " + replaced(broken.message, files.folder.path());
    if (broken.whole) {
      EXPECT_EQ(store.error().message, expected);
    } else {
      EXPECT_THAT(store.error().message, ::testing::StartsWith(expected));
    }
    EXPECT_EQ(store.error().message.find('\n'), std::string::npos);
  }
}

TEST(WebConfigAtStart, AMissingFileNamesItself) {
  const TempFolder folder;
  auto store = WebConfigStore::open(folder / "web.yml");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "web config " + (folder / "web.yml") + ": open " + (folder / "web.yml") +
                                       ": no such file or directory");
}

TEST(WebConfigAtStart, ControlBytesInNamesStayOnOneLine) {
  const Files files("basic_auth_users:\n  \"al\\nice\": nohash\n");
  auto store = WebConfigStore::open(files.config);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message,
            "web config " + files.config +
                ": basic_auth_users.\"al\\nice\": not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)");
}

SSL_CTX* nativeOf(const http::ListenerPolicy& policy) {
  return policy.tls() ? policy.tls()->native_handle() : nullptr;
}

struct ValidCase {
  const char* name;
  std::string yaml;
  bool tls;
  int verifyMode = SSL_VERIFY_NONE;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = 0;  // the newest
};

TEST(WebConfigAtStart, ValidFilesBuildTheirPolicy) {
  const std::string ca = "  client_ca_file: ca.crt\n";
  const int peer = SSL_VERIFY_PEER, required = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  const std::vector<ValidCase> cases = {
      {"empty file", "", false},
      {"only a comment", "# nothing yet\n", false},
      {"empty map", "{}\n", false},
      {"empty sections", "tls_server_config:\nbasic_auth_users:\nhttp_server_config:\n  headers:\n", false},
      {"TLS choices without certificate and key", "tls_server_config:\n  min_version: TLS13\n", false},
      {"TLS with defaults", kTls, true},
      {"NoClientCert", kTls + "  client_auth_type: NoClientCert\n", true},
      {"RequestClientCert", kTls + "  client_auth_type: RequestClientCert\n", true, peer},
      {"RequireAnyClientCert", kTls + "  client_auth_type: RequireAnyClientCert\n", true, required},
      {"VerifyClientCertIfGiven", kTls + "  client_auth_type: VerifyClientCertIfGiven\n" + ca, true, peer},
      {"RequireAndVerifyClientCert", kTls + "  client_auth_type: RequireAndVerifyClientCert\n" + ca, true,
       required},
      {"versions 1.0 to 1.1", kTls + "  min_version: TLS10\n  max_version: TLS11\n", true, SSL_VERIFY_NONE,
       TLS1_VERSION, TLS1_1_VERSION},
      {"only 1.3", kTls + "  min_version: TLS13\n  max_version: TLS13\n", true, SSL_VERIFY_NONE,
       TLS1_3_VERSION, TLS1_3_VERSION},
      {"certificate and key in one file", "tls_server_config:\n  cert_file: both.pem\n  key_file: both.pem\n",
       true},
  };
  for (const ValidCase& valid : cases) {
    SCOPED_TRACE(valid.name);
    const Files files(valid.yaml);
    files.folder.write("both.pem", pki().server.keyPem + pki().server.certPem);
    auto store = WebConfigStore::open(files.config);
    ASSERT_TRUE(store.ok()) << store.error().message;
    const auto policy = (*store)->current();
    ASSERT_TRUE(policy);
    SSL_CTX* native = nativeOf(*policy);
    ASSERT_EQ(native != nullptr, valid.tls);
    EXPECT_EQ(policy->admit(http::Request{}), std::nullopt);
    EXPECT_TRUE(policy->extraHeaders().empty());
    if (!native) continue;
    EXPECT_EQ(SSL_CTX_get_verify_mode(native), valid.verifyMode);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), valid.minVersion);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(native), valid.maxVersion);
    EXPECT_EQ(SSL_CTX_check_private_key(native), 1);
  }
}

TEST(WebConfigAtStart, RelativePathsAreTakenFromTheFilesFolder) {
  const Files files("");
  const std::string config = files.folder.write(
      "conf/web.yml", "tls_server_config:\n  cert_file: ../server.crt\n  key_file: keys/server.key\n");
  files.folder.write("conf/keys/server.key", pki().server.keyPem);
  auto store = WebConfigStore::open(config);
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_NE(nativeOf(*(*store)->current()), nullptr);
}

TEST(WebConfigAtStart, HeadersAndUsersReachThePolicy) {
  const Files files("basic_auth_users:\n  alice: " + pki().passwordHash +
                    "\nhttp_server_config:\n  headers:\n    Strict-Transport-Security: max-age=31536000\n"
                    "    X-Frame-Options: deny\n    X-Empty: \"\"\n");
  auto store = WebConfigStore::open(files.config);
  ASSERT_TRUE(store.ok()) << store.error().message;
  const auto policy = (*store)->current();
  const http::HeaderFields expected = {
      {"Strict-Transport-Security", "max-age=31536000"}, {"X-Frame-Options", "deny"}, {"X-Empty", ""}};
  EXPECT_EQ(policy->extraHeaders(), expected);
  http::Request request;
  EXPECT_NE(policy->admit(request), std::nullopt);
  request.headers = {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}};  // alice:secret
  EXPECT_EQ(policy->admit(request), std::nullopt);
}

}  // namespace
}  // namespace quenlor::web
