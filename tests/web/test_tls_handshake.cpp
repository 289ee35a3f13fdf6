// The TLS context a configuration builds, in real handshakes over loopback: who gets in by client
// certificate kind and names, protocol version, cipher suite and curve, and what is agreed.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "web/web_config_store.hpp"
#include "web_fixtures.hpp"

namespace quenlor::web {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using testing::Files;
using testing::Identity;
using testing::pki;
using testing::tlsSection;

// Chooses which identity clientContext loads. signedByCa and selfSigned name identities shared by
// all cases, while withSans has a certificate made for the names in Client::sans.
enum class ClientCert { none, signedByCa, selfSigned, withSans };

// What one client offers. The defaults describe a client with no certificate and no limits of its
// own, so a case names only the fields it is about. Designated initialisers must keep the order of
// declaration here, so moving a field means reordering the cases.
struct Client {
  ClientCert cert = ClientCert::none;
  int maxVersion = 0;        // 0: the newest
  std::string ciphers = "";  // TLS 1.2 suites the client offers, in its order; empty: all
  std::string groups = "";   // curves the client offers, in its order; empty: OpenSSL's defaults
  std::string sans = "";     // withSans: the certificate's names, in OpenSSL's syntax
};

// Builds the client's end for serverHandshake. It sets no verify mode, so OpenSSL's default for a
// client applies and the server's certificate is not checked. A failed handshake therefore comes
// from what the case set up, not from the client distrusting the test server.
std::unique_ptr<ssl::context> clientContext(const Client& client) {
  // Both identities are made at the first call and reused by every later one, so the many cases do
  // not each pay for new keys.
  static const Identity signedByCa = testing::newIdentity("client", &pki().ca);
  static const Identity selfSigned = testing::newIdentity("stranger");
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  // The client may speak every version, so a refusal is the server's own.
  SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
  // OpenSSL reads 0 as the highest version the library supports, so the default of maxVersion
  // passes through without a branch.
  SSL_CTX_set_max_proto_version(native, client.maxVersion);
  // This list governs TLS 1.2 and below only; the TLS 1.3 suites have a separate setting, left
  // alone here. A client given one 1.2 suite and no maxVersion can still agree on
  // TLS_AES_256_GCM_SHA384.
  SSL_CTX_set_cipher_list(native, client.ciphers.empty() ? "DEFAULT:@SECLEVEL=0" : client.ciphers.c_str());
  if (!client.groups.empty()) SSL_CTX_set1_groups_list(native, client.groups.c_str());
  if (client.cert != ClientCert::none) {
    // A named local, not a temporary in the choice below, so that the reference taken there stays
    // valid until the PEM is loaded. For the other kinds it is an empty Identity that is not used.
    const Identity withSans =
        client.cert == ClientCert::withSans ? testing::clientWithSans(client.sans) : Identity{};
    const Identity& identity = client.cert == ClientCert::signedByCa   ? signedByCa
                               : client.cert == ClientCert::selfSigned ? selfSigned
                                                                       : withSans;
    // The certificate goes in before its key, as OpenSSL compares a key with the certificate
    // already loaded. Both calls parse the PEM at once and throw on failure, so the local identity
    // may end with this block.
    context->use_certificate(asio::buffer(identity.certPem), ssl::context::pem);
    context->use_private_key(asio::buffer(identity.keyPem), ssl::context::pem);
  }
  return context;
}

// What the server side made of one handshake.
struct Handshake {
  // None when it did not finish within the time limit. Under TLS 1.3 the client's side finishes
  // before the server has judged its certificate, so only the server's side tells.
  std::optional<boost::system::error_code> verdict;
  std::string cipher;  // OpenSSL's name of the suite agreed on
  int group = 0;       // the curve agreed on, as a NID
};

// Runs both ends on one io_context in the calling thread: accept leads to the server's handshake,
// connect to the client's, and the loop drives them in turn until the server's side has a verdict.
// The handlers refer to locals, which holds because nothing runs the io_context after the return.
Handshake serverHandshake(ssl::context& serverContext, ssl::context& clientContext) {
  asio::io_context io;
  // Port 0 lets the system pick a free one, which local_endpoint() gives to the client below, so
  // tests running side by side do not collide. The constructor also starts listening, so the
  // connect cannot come too early.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ssl::stream<tcp::socket> server(io, serverContext);
  ssl::stream<tcp::socket> client(io, clientContext);
  Handshake handshake;
  std::optional<boost::system::error_code>& verdict = handshake.verdict;
  // A failed accept becomes the verdict itself, which ends the loop without waiting for the
  // deadline.
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code error) {
    if (error) {
      verdict = error;
      return;
    }
    server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code done) { verdict = done; });
  });
  // The client's own result is dropped on purpose of the verdict's rule above, but its handshake
  // must still be started, or the server would wait for a first message that never comes.
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code error) {
    if (!error) client.async_handshake(ssl::stream_base::client, [](boost::system::error_code) {});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each turn waits at most 100 ms for a handler, so the ten-second deadline is noticed even when
  // nothing happens. Once no work is left the io_context is stopped and run_one_for would return
  // at once; the last condition keeps the loop from spinning until the deadline.
  while (!verdict && std::chrono::steady_clock::now() < deadline && !io.stopped()) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  // The first test asks whether there is a verdict, the second whether it is free of error. Only a
  // finished handshake has a suite and curve to read; otherwise cipher stays empty and group stays
  // 0.
  if (verdict && !*verdict) {
    handshake.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(server.native_handle()));
    handshake.group = int(SSL_get_negotiated_group(server.native_handle()));
  }
  return handshake;
}

// The policy the TLS section builds, with the section's other lines added.
std::shared_ptr<ssl::context> serverContextFor(const Files& files) {
  // The store ends with this function. The returned shared pointer keeps the context alive for the
  // handshakes that follow.
  auto store = WebConfigStore::open(files.config);
  // EXPECT does not leave the function, so a configuration that failed to load is reported here
  // and gives null, which callers must check before use.
  EXPECT_TRUE(store.ok()) << store.error().message;
  return store.ok() ? (*store)->current()->tls() : nullptr;
}

// One row of the table below: the server's extra lines, the client, and whether the server's side
// should finish without error.
struct HandshakeCase {
  const char* name;
  std::string tlsLines;  // added to the TLS section
  Client client;
  bool admitted;
};

TEST(TlsContext, HandshakesByClientCertificateAndVersion) {
  const std::string ca = "  client_ca_file: ca.crt\n";
  const auto kind = [&](const char* type) { return std::string("  client_auth_type: ") + type + "\n"; };
  // RequireAnyClientCert insists on a certificate but takes any issuer, VerifyClientCertIfGiven
  // checks one only when it is sent, and RequireAndVerifyClientCert does both. In the last row a
  // client able to speak 1.3 meets a server capped at 1.2, and they settle on 1.2 instead of
  // failing.
  const std::vector<HandshakeCase> cases = {
      {"no certificate asked for", "", {}, true},
      {"no certificate asked for, client has one", "", {.cert = ClientCert::selfSigned}, true},
      {"requested, none sent", kind("RequestClientCert"), {}, true},
      {"requested, any taken", kind("RequestClientCert"), {.cert = ClientCert::selfSigned}, true},
      {"any required, none sent", kind("RequireAnyClientCert"), {}, false},
      {"any required, unknown issuer taken",
       kind("RequireAnyClientCert"),
       {.cert = ClientCert::selfSigned},
       true},
      {"checked if given, none sent", kind("VerifyClientCertIfGiven") + ca, {}, true},
      {"checked if given, CA's client",
       kind("VerifyClientCertIfGiven") + ca,
       {.cert = ClientCert::signedByCa},
       true},
      {"checked if given, stranger",
       kind("VerifyClientCertIfGiven") + ca,
       {.cert = ClientCert::selfSigned},
       false},
      {"required and checked, none sent", kind("RequireAndVerifyClientCert") + ca, {}, false},
      {"required and checked, CA's client",
       kind("RequireAndVerifyClientCert") + ca,
       {.cert = ClientCert::signedByCa},
       true},
      {"required and checked, stranger",
       kind("RequireAndVerifyClientCert") + ca,
       {.cert = ClientCert::selfSigned},
       false},
      {"default versions, client at most 1.1", "", {.maxVersion = TLS1_1_VERSION}, false},
      {"default versions, client at most 1.2", "", {.maxVersion = TLS1_2_VERSION}, true},
      {"only 1.3, client at most 1.2", "  min_version: TLS13\n", {.maxVersion = TLS1_2_VERSION}, false},
      {"at most 1.2, client at most 1.3", "  max_version: TLS12\n", {.maxVersion = TLS1_3_VERSION}, true},
  };
  for (const HandshakeCase& test : cases) {
    SCOPED_TRACE(test.name);
    const Files files(tlsSection + test.tlsLines);
    auto store = WebConfigStore::open(files.config);
    ASSERT_TRUE(store.ok()) << store.error().message;
    const auto tls = (*store)->current()->tls();
    ASSERT_TRUE(tls);
    const auto client = clientContext(test.client);
    const auto verdict = serverHandshake(*tls, *client).verdict;
    // An empty verdict means time ran out, which must not pass for a refusal; it also has to be
    // ruled out before the dereference below. ASSERT leaves the whole test, so later rows do not
    // run after it fails.
    ASSERT_TRUE(verdict) << "the handshake did not finish";
    // An error_code is true when it holds an error, so its negation means the client got in.
    EXPECT_EQ(!*verdict, test.admitted) << verdict->message();
  }
}

// The suites and curves the file lists, in real handshakes: which clients get in, and what is
// agreed on. The server's key is P-256, so the suites are ECDSA ones.
TEST(TlsContext, HandshakesByCipherSuiteAndCurve) {
  struct Case {
    const char* name;
    std::string tlsLines;
    Client client;
    std::optional<std::string> cipher;  // none: refused
    int group = 0;                      // 0: not looked at
  };
  // The configuration takes the standard suite names, while the client strings and the agreed
  // suite use OpenSSL's own names for the same suites.
  const std::string aes128 = "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
  const std::string aes256 = "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
  // The server lists AES-256 first and clientBoth lists AES-128 first, so the suite agreed on
  // shows whose order won: AES-256 for the server's, AES-128 for the client's.
  const std::string both = "  cipher_suites: [" + aes256 + ", " + aes128 + "]\n";
  const int tls12 = TLS1_2_VERSION;
  const std::string clientBoth = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
  const std::string verified = "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n";
  // Suite rows cap the client at TLS 1.2, since cipher_suites does not touch the 1.3 suites. The
  // curve-order rows work like the suite ones: the server starts with P-521 and the client with
  // X25519, so secp521r1 means the server's order held and X25519 the client's.
  const std::vector<Case> cases = {
      {"a listed suite",
       "  cipher_suites: [" + aes128 + "]\n",
       {.maxVersion = tls12, .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"a suite left out",
       "  cipher_suites: [" + aes128 + "]\n",
       {.maxVersion = tls12, .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"},
       std::nullopt},
      {"OpenSSL's default list, not asked for",
       "",
       {.maxVersion = tls12, .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"},
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"the server's order by default",
       both,
       {.maxVersion = tls12, .ciphers = clientBoth},
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"the client's order when the server does not prefer its own",
       both + "  prefer_server_cipher_suites: false\n",
       {.maxVersion = tls12, .ciphers = clientBoth},
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.3 keeps its own suites",
       "  cipher_suites: [" + aes128 + "]\n",
       {.ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"},
       "TLS_AES_256_GCM_SHA384"},
      {"a listed curve",
       "  curve_preferences: [CurveP384]\n",
       {.groups = "P-256:P-384"},
       "TLS_AES_256_GCM_SHA384",
       NID_secp384r1},
      {"a curve left out, TLS 1.3",
       "  curve_preferences: [CurveP384]\n",
       {.groups = "P-256:X25519"},
       std::nullopt},
      {"a curve left out, TLS 1.2",
       "  curve_preferences: [CurveP384]\n",
       {.maxVersion = tls12, .groups = "P-256:X25519"},
       std::nullopt},
      {"the server's order of curves, TLS 1.2",
       "  curve_preferences: [CurveP521, X25519, CurveP256]\n",
       {.maxVersion = tls12, .groups = "X25519:P-256:P-521"},
       "ECDHE-ECDSA-AES256-GCM-SHA384",
       NID_secp521r1},
      {"the client's order of curves, TLS 1.2",
       "  curve_preferences: [CurveP521, X25519, CurveP256]\n  prefer_server_cipher_suites: false\n",
       {.maxVersion = tls12, .groups = "X25519:P-256:P-521"},
       "ECDHE-ECDSA-AES256-GCM-SHA384",
       NID_X25519},
      // Under TLS 1.2 the curves also bound the client certificate's own (P-256 here); TLS 1.3
      // keeps the two apart.
      {"a client certificate on a curve left out, TLS 1.2",
       verified + "  curve_preferences: [CurveP384]\n",
       {.cert = ClientCert::signedByCa, .maxVersion = tls12},
       std::nullopt},
      {"a client certificate on a curve left out, TLS 1.3",
       verified + "  curve_preferences: [CurveP384]\n",
       {.cert = ClientCert::signedByCa},
       "TLS_AES_256_GCM_SHA384",
       NID_secp384r1},
      {"a client certificate on a listed curve, TLS 1.2",
       verified + "  curve_preferences: [CurveP384, CurveP256]\n",
       {.cert = ClientCert::signedByCa, .maxVersion = tls12},
       "ECDHE-ECDSA-AES256-GCM-SHA384",
       NID_secp384r1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Files files(tlsSection + test.tlsLines);
    const auto tls = serverContextFor(files);
    ASSERT_TRUE(tls);
    const auto client = clientContext(test.client);
    const Handshake handshake = serverHandshake(*tls, *client);
    ASSERT_TRUE(handshake.verdict) << "the handshake did not finish";
    ASSERT_EQ(!*handshake.verdict, test.cipher.has_value()) << handshake.verdict->message();
    // A refused handshake agreed on nothing, so there is no suite or curve to compare.
    if (!test.cipher) continue;
    EXPECT_EQ(handshake.cipher, *test.cipher);
    if (test.group != 0) {
      EXPECT_EQ(handshake.group, test.group) << OBJ_nid2sn(handshake.group);
    }
  }
}

// client_allowed_sans: a client the CA signed gets in only with one of the names, in whichever
// kind of SAN it is written; a stranger or a client without a certificate never does.
TEST(TlsContext, HandshakesByAllowedClientNames) {
  // The allowed text goes into the YAML unchanged, brackets included, so an entry such as '::1'
  // needs its own quotes to be read as a string.
  struct Case {
    const char* name;
    std::string allowed;  // the list's entries
    Client client;
    bool admitted;
  };
  const auto with = [](const char* sans) { return Client{.cert = ClientCert::withSans, .sans = sans}; };
  // Names must match whole and in the same letters: client matches neither CLIENT nor
  // client.example. Addresses match by value, so 0:0:0:0:0:0:0:1 admits a certificate for ::1. A
  // listed name does not make up for an unknown issuer, as the stranger's row shows.
  const std::vector<Case> cases = {
      {"a DNS name", "[client]", {.cert = ClientCert::signedByCa}, true},
      {"an IP address", "[127.0.0.1]", {.cert = ClientCert::signedByCa}, true},
      {"one name of several", "[a.example, client, b.example]", {.cert = ClientCert::signedByCa}, true},
      {"no name listed", "[a.example, 127.0.0.2]", {.cert = ClientCert::signedByCa}, false},
      {"a DNS name in other letters", "[CLIENT]", {.cert = ClientCert::signedByCa}, false},
      {"the common name without a SAN", "[client]", with("DNS:client.example"), false},
      {"an e-mail address", "[ops@example.net]", with("email:ops@example.net"), true},
      {"a URI", "['spiffe://example.net/prometheus']", with("URI:spiffe://example.net/prometheus"), true},
      {"a URI's host alone", "[example.net]", with("URI:spiffe://example.net/prometheus"), false},
      {"an IPv6 address written in full", "['0:0:0:0:0:0:0:1']", with("IP:::1"), true},
      {"an IPv4 address against an IPv6 one", "['::1']", with("IP:127.0.0.1"), false},
      {"a name inside a longer one", "[client]", with("DNS:client.example,email:client@example.net"), false},
      {"a stranger with a listed name", "[stranger]", {.cert = ClientCert::selfSigned}, false},
      {"no certificate", "[client]", {}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Files files(tlsSection +
                      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                      "  client_allowed_sans: " +
                      test.allowed + "\n");
    const auto tls = serverContextFor(files);
    ASSERT_TRUE(tls);
    // Both versions are tried against one server context, because the server judges the client's
    // certificate at a different point of the handshake in each.
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
      // The row is const, so the version goes into a copy. It sets only the upper bound; the
      // server then picks that version as the highest both ends speak.
      Client client = test.client;
      client.maxVersion = version;
      // The client's context is a temporary that lives to the end of this statement, so it
      // outlasts the handshake that uses it.
      const auto verdict = serverHandshake(*tls, *clientContext(client)).verdict;
      ASSERT_TRUE(verdict) << "the handshake did not finish";
      EXPECT_EQ(!*verdict, test.admitted) << verdict->message();
    }
  }
}

// Inline PEM serves as the files do.
TEST(TlsContext, InlinePemServesAsFilesDo) {
  // Indents PEM for a YAML block scalar, whose lines must sit deeper than their key: two spaces
  // for the key, four for the text. "A\nB\n" becomes "    A\n    B\n".
  const auto indented = [](const std::string& pem) {
    std::string text;
    for (std::size_t at = 0; at < pem.size();) {
      // Without a final newline, find gives npos and substr stops at the end of the text, so the
      // last line is still kept.
      const std::size_t end = pem.find('\n', at);
      text += "    " + pem.substr(at, end - at) + "\n";
      // The npos case is handled apart because npos + 1 wraps to 0 and the loop would start over
      // without end.
      at = end == std::string::npos ? pem.size() : end + 1;
    }
    return text;
  };
  const Files files("tls_server_config:\n  cert: |\n" + indented(pki().server.certPem) + "  key: |\n" +
                    indented(pki().server.keyPem) +
                    "  client_auth_type: RequireAndVerifyClientCert\n  client_ca: |\n" +
                    indented(pki().ca.certPem));
  const auto tls = serverContextFor(files);
  ASSERT_TRUE(tls);
  // The two clients together show that the inline CA is in use: the one it signed gets in, and the
  // self-signed one is refused.
  const auto admitted = serverHandshake(*tls, *clientContext({.cert = ClientCert::signedByCa})).verdict;
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(*admitted) << admitted->message();
  const auto refused = serverHandshake(*tls, *clientContext({.cert = ClientCert::selfSigned})).verdict;
  ASSERT_TRUE(refused);
  EXPECT_TRUE(*refused);
}

}  // namespace
}  // namespace quenlor::web
