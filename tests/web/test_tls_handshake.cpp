// The TLS context a configuration builds, in real handshakes over loopback: who gets in by client
// certificate kind and protocol version.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <optional>

#include "web/web_config_store.hpp"
#include "web_fixtures.hpp"

namespace quenlor::web {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using testing::Files;
using testing::Identity;
using testing::kTls;
using testing::pki;

enum class ClientCert { none, signedByCa, selfSigned };

struct Client {
  ClientCert cert = ClientCert::none;
  int maxVersion = 0;  // 0: the newest
};

std::unique_ptr<ssl::context> clientContext(const Client& client) {
  static const Identity signedByCa = testing::newIdentity("client", &pki().ca);
  static const Identity selfSigned = testing::newIdentity("stranger");
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  // The client may speak every version, so a refusal is the server's own.
  SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(native, client.maxVersion);
  SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
  if (client.cert != ClientCert::none) {
    const Identity& identity = client.cert == ClientCert::signedByCa ? signedByCa : selfSigned;
    context->use_certificate(asio::buffer(identity.certPem), ssl::context::pem);
    context->use_private_key(asio::buffer(identity.keyPem), ssl::context::pem);
  }
  return context;
}

// The server side's verdict on one handshake; none when it did not finish within the time limit.
// Under TLS 1.3 the client's side finishes before the server has judged its certificate, so
// only the server's side tells.
std::optional<boost::system::error_code> serverHandshake(ssl::context& serverContext,
                                                         ssl::context& clientContext) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ssl::stream<tcp::socket> server(io, serverContext);
  ssl::stream<tcp::socket> client(io, clientContext);
  std::optional<boost::system::error_code> verdict;
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code error) {
    if (error) {
      verdict = error;
      return;
    }
    server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code done) { verdict = done; });
  });
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code error) {
    if (!error) client.async_handshake(ssl::stream_base::client, [](boost::system::error_code) {});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!verdict && std::chrono::steady_clock::now() < deadline && !io.stopped()) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return verdict;
}

struct HandshakeCase {
  const char* name;
  std::string tlsLines;  // added to the TLS section
  Client client;
  bool admitted;
};

TEST(TlsContext, HandshakesByClientCertificateAndVersion) {
  const std::string ca = "  client_ca_file: ca.crt\n";
  const auto kind = [&](const char* type) { return std::string("  client_auth_type: ") + type + "\n"; };
  const std::vector<HandshakeCase> cases = {
      {"no certificate asked for", "", {}, true},
      {"no certificate asked for, client has one", "", {ClientCert::selfSigned}, true},
      {"requested, none sent", kind("RequestClientCert"), {}, true},
      {"requested, any taken", kind("RequestClientCert"), {ClientCert::selfSigned}, true},
      {"any required, none sent", kind("RequireAnyClientCert"), {}, false},
      {"any required, unknown issuer taken", kind("RequireAnyClientCert"), {ClientCert::selfSigned}, true},
      {"checked if given, none sent", kind("VerifyClientCertIfGiven") + ca, {}, true},
      {"checked if given, CA's client", kind("VerifyClientCertIfGiven") + ca, {ClientCert::signedByCa}, true},
      {"checked if given, stranger", kind("VerifyClientCertIfGiven") + ca, {ClientCert::selfSigned}, false},
      {"required and checked, none sent", kind("RequireAndVerifyClientCert") + ca, {}, false},
      {"required and checked, CA's client",
       kind("RequireAndVerifyClientCert") + ca,
       {ClientCert::signedByCa},
       true},
      {"required and checked, stranger",
       kind("RequireAndVerifyClientCert") + ca,
       {ClientCert::selfSigned},
       false},
      {"default versions, client at most 1.1", "", {ClientCert::none, TLS1_1_VERSION}, false},
      {"default versions, client at most 1.2", "", {ClientCert::none, TLS1_2_VERSION}, true},
      {"only 1.3, client at most 1.2", "  min_version: TLS13\n", {ClientCert::none, TLS1_2_VERSION}, false},
      {"at most 1.2, client at most 1.3", "  max_version: TLS12\n", {ClientCert::none, TLS1_3_VERSION}, true},
  };
  for (const HandshakeCase& test : cases) {
    SCOPED_TRACE(test.name);
    const Files files(kTls + test.tlsLines);
    auto store = WebConfigStore::open(files.config);
    ASSERT_TRUE(store.ok()) << store.error().message;
    const auto tls = (*store)->current()->tls();
    ASSERT_TRUE(tls);
    const auto client = clientContext(test.client);
    const auto verdict = serverHandshake(*tls, *client);
    ASSERT_TRUE(verdict) << "the handshake did not finish";
    EXPECT_EQ(!*verdict, test.admitted) << verdict->message();
  }
}

}  // namespace
}  // namespace quenlor::web
