// The broker's TLS options on real handshakes: fetches against an https broker on loopback whose
// certificates a private CA made for the test, with and without the CA file, a client certificate,
// a server name, and no check at all.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/queue_query.hpp"
#include "support/fetch_loop.hpp"
#include "support/pki.hpp"
#include "support/temp_folder.hpp"

namespace quenlor::broker {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using quenlor::testing::Identity;
using quenlor::testing::newIdentity;
using quenlor::testing::TempFolder;

const std::string listing = R"({"items":[{"consumers":2,"name":"q1","node":"n@h"}]})";

// What one request showed the broker, TLS included.
struct SeenRequest {
  std::string target;
  std::string host;        // the Host header
  std::string serverName;  // SNI; empty when none was sent
  std::string clientName;  // the client certificate's common name; empty when none
};

// An https management API on loopback: one connection at a time, one request each, responded to and
// closed. Its certificate is `identity`; with `clientCa`, a client certificate that CA signed is
// required. `respond` gives the whole HTTP response for a request target.
class TlsBroker {
 public:
  using Responder = std::function<std::string(const std::string& target)>;

  TlsBroker(const Identity& identity, Responder respond, const std::string& address = "127.0.0.1",
            const Identity* clientCa = nullptr)
      : respond_(std::move(respond)), acceptor_(context_, {asio::ip::make_address(address), 0}) {
    tls_.use_certificate_chain(asio::buffer(identity.certPem));
    tls_.use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
    if (clientCa != nullptr) {
      tls_.add_certificate_authority(asio::buffer(clientCa->certPem));
      tls_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    thread_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsBroker() {
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ignored;
    tcp::socket waker(context_);
    waker.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  TlsBroker(const TlsBroker&) = delete;
  TlsBroker& operator=(const TlsBroker&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      asio::ssl::stream<tcp::socket> stream(context_, tls_);
      boost::system::error_code error;
      acceptor_.accept(stream.lowest_layer(), error);
      if (error || stopping_) return;
      ++connections_;
      stream.handshake(asio::ssl::stream_base::server, error);
      if (!error) serve(stream);
    }
  }

  void serve(asio::ssl::stream<tcp::socket>& stream) {
    std::string head;
    boost::system::error_code error;
    asio::read_until(stream, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n", error);
    if (error) return;
    SeenRequest seen;
    const std::size_t firstSpace = head.find(' ');
    seen.target = head.substr(firstSpace + 1, head.find(' ', firstSpace + 1) - firstSpace - 1);
    if (const std::size_t at = head.find("\r\nHost: "); at != std::string::npos)
      seen.host = head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
    SSL* ssl = stream.native_handle();
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.serverName = name;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      seen.clientName = quenlor::testing::commonNameOf(peer);
      X509_free(peer);
    }
    {
      std::lock_guard guard(lock_);
      requests_.push_back(seen);
    }
    asio::write(stream, asio::buffer(respond_(seen.target)), error);
    stream.shutdown(error);
  }

  Responder respond_;
  asio::io_context context_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  mutable std::mutex lock_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

std::string ok(const std::string&) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(listing.size()) +
         "\r\nConnection: close\r\n\r\n" + listing;
}

struct CollectingSink : BodySink {
  std::string body;
  Expected<void> consume(std::string_view piece) override {
    body += piece;
    return {};
  }
};

struct Got {
  Expected<FetchedListing> listing;
  std::string body;
};

Got fetch(testing::FetchLoop& loop, BrokerClient& client, const std::string& url) {
  CollectingSink sink;
  auto fetched = loop.fetch(client, url, "u", "p", sink);
  return {std::move(fetched), std::move(sink.body)};
}

// An authority of the test's own, a broker certificate it signed (for "broker.test" and
// 127.0.0.1), and an authority that signed nothing here.
class BrokerTlsTest : public ::testing::Test {
 protected:
  const Identity ca = newIdentity("Test Broker CA", nullptr, true);
  const Identity brokerIdentity = newIdentity("broker.test", &ca);
  const Identity otherCa = newIdentity("Other CA", nullptr, true);
  TempFolder folder;
  testing::FetchLoop loop;

  static std::string urlOf(const std::string& host, unsigned short port) {
    return "https://" + host + ":" + std::to_string(port) + "/api/queues?page=1&name=q";
  }
  static std::string messageOf(const Got& got) { return got.listing ? "" : got.listing.error().message; }
};

TEST_F(BrokerTlsTest, TrustsTheCaFileAndOnlyIt) {
  TlsBroker broker(brokerIdentity, ok);
  const std::string url = urlOf("127.0.0.1", broker.port());
  const std::string refused = "Get \"" + url +
                              "\": TLS handshake with 127.0.0.1:" + std::to_string(broker.port()) +
                              ": SSL certificate problem: unable to get local issuer certificate";
  struct Case {
    const char* what;
    std::string caPem;  // empty: no -broker.ca-file, the system's authorities
    bool accepted;
  };
  const Case cases[] = {
      {"the system's authorities", "", false},
      {"another authority's file", otherCa.certPem, false},
      {"the broker's authority's file", ca.certPem, true},
      {"a file that holds both", otherCa.certPem + ca.certPem, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrokerTls tls;
    if (!c.caPem.empty()) tls.caFile = folder.write(std::string("ca-") + c.what + ".pem", c.caPem);
    BrokerClient client({}, tls);
    const Got got = fetch(loop, client, url);
    if (c.accepted) {
      ASSERT_TRUE(got.listing) << messageOf(got);
      EXPECT_EQ(got.listing->status, 200);
      EXPECT_EQ(got.body, listing);
    } else {
      EXPECT_EQ(messageOf(got), refused);
    }
  }
}

// libcurl would keep the authorities it read for the loop's later connections; a renewed file must
// count from the next new connection on, without a new client.
TEST_F(BrokerTlsTest, ARenewedCaFileCountsFromTheNextConnection) {
  TlsBroker broker(brokerIdentity, ok);
  const std::string url = urlOf("127.0.0.1", broker.port());
  BrokerClient client({}, BrokerTls{.caFile = folder.write("ca.pem", otherCa.certPem)});
  EXPECT_FALSE(fetch(loop, client, url).listing);

  folder.replace("ca.pem", ca.certPem);
  const Got renewed = fetch(loop, client, url);
  ASSERT_TRUE(renewed.listing) << messageOf(renewed);
  EXPECT_EQ(renewed.body, listing);

  // And back: an authority taken out of the file is no longer trusted for a new connection.
  folder.write("ca.pem", otherCa.certPem);
  EXPECT_FALSE(fetch(loop, client, url).listing);
  EXPECT_EQ(broker.connections(), 3);
}

TEST_F(BrokerTlsTest, PresentsTheClientCertificateABrokerRequires) {
  const Identity clientCa = newIdentity("Test Client CA", nullptr, true);
  const Identity clientIdentity = newIdentity("monitor", &clientCa);
  const Identity strangerIdentity = newIdentity("stranger", &otherCa);
  TlsBroker broker(brokerIdentity, ok, "127.0.0.1", &clientCa);
  const std::string url = urlOf("127.0.0.1", broker.port());
  const std::string caFile = folder.write("ca.pem", ca.certPem);

  BrokerClient without({}, BrokerTls{.caFile = caFile});
  const Got refused = fetch(loop, without, url);
  ASSERT_FALSE(refused.listing);
  EXPECT_EQ(messageOf(refused).rfind("Get \"" + url + "\": ", 0), 0u) << messageOf(refused);
  EXPECT_NE(messageOf(refused).find("certificate"), std::string::npos) << messageOf(refused);

  BrokerClient stranger({}, BrokerTls{.caFile = caFile,
                                      .certFile = folder.write("stranger.crt", strangerIdentity.certPem),
                                      .keyFile = folder.write("stranger.key", strangerIdentity.keyPem)});
  EXPECT_FALSE(fetch(loop, stranger, url).listing);

  BrokerClient with({}, BrokerTls{.caFile = caFile,
                                  .certFile = folder.write("client.crt", clientIdentity.certPem),
                                  .keyFile = folder.write("client.key", clientIdentity.keyPem)});
  const Got accepted = fetch(loop, with, url);
  ASSERT_TRUE(accepted.listing) << messageOf(accepted);
  EXPECT_EQ(accepted.body, listing);
  ASSERT_EQ(broker.requests().size(), 1u);
  EXPECT_EQ(broker.requests()[0].clientName, "monitor");
}

TEST_F(BrokerTlsTest, InsecureSkipVerifyTakesAnyCertificate) {
  const Identity selfSigned = newIdentity("nobody.test");
  TlsBroker broker(selfSigned, ok, "127.0.0.2");
  const std::string url = urlOf("127.0.0.2", broker.port());
  BrokerClient checked;
  EXPECT_FALSE(fetch(loop, checked, url).listing);
  BrokerClient unchecked({}, BrokerTls{.insecureSkipVerify = true});
  const Got got = fetch(loop, unchecked, url);
  ASSERT_TRUE(got.listing) << messageOf(got);
  EXPECT_EQ(got.body, listing);
}

// The broker's certificate names "broker.test" and 127.0.0.1; the URLs name another loopback
// address, which it does not hold. With the server name, TLS asks for and checks the name, while
// the connection, the Host header and every message keep the address.
TEST_F(BrokerTlsTest, ChecksAndSendsTheServerNameForAnAddress) {
  for (const std::string address : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(address);
    std::unique_ptr<TlsBroker> broker;
    try {
      broker = std::make_unique<TlsBroker>(brokerIdentity, ok, address);
    } catch (const boost::system::system_error&) {
      ASSERT_NE(address, "127.0.0.2");
      continue;  // no IPv6 loopback here
    }
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    const std::string hostPort = host + ":" + std::to_string(broker->port());
    const std::string url = urlOf(host, broker->port());
    const std::string caFile = folder.write("ca.pem", ca.certPem);
    const std::string mismatch = "Get \"" + url + "\": TLS handshake with " + hostPort +
                                 ": SSL: no alternative certificate subject name matches target host name ";

    BrokerClient unnamed({}, BrokerTls{.caFile = caFile});
    EXPECT_EQ(messageOf(fetch(loop, unnamed, url)), mismatch + "'" + address + "'");

    BrokerClient wrongName({}, BrokerTls{.caFile = caFile, .serverName = "other.test"});
    EXPECT_EQ(messageOf(fetch(loop, wrongName, url)), mismatch + "'other.test'");

    BrokerClient named({}, BrokerTls{.caFile = caFile, .serverName = "broker.test"});
    const Got got = fetch(loop, named, url);
    ASSERT_TRUE(got.listing) << messageOf(got);
    EXPECT_EQ(got.body, listing);
    EXPECT_EQ(got.listing->url, url);
    ASSERT_FALSE(broker->requests().empty());
    const SeenRequest seen = broker->requests().back();
    EXPECT_EQ(seen.serverName, "broker.test");
    EXPECT_EQ(seen.host, hostPort);
    EXPECT_EQ(seen.target, "/api/queues?page=1&name=q");
  }
}

// Every request of a fetch goes with the broker's TLS: a redirect to another address too, which is
// also asked for by the server name.
TEST_F(BrokerTlsTest, ARedirectGoesWithTheSameTls) {
  TlsBroker target(brokerIdentity, ok, "127.0.0.3");
  const std::string moved = urlOf("127.0.0.3", target.port());
  TlsBroker first(
      brokerIdentity,
      [&moved](const std::string&) {
        return "HTTP/1.1 302 Found\r\nLocation: " + moved +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      },
      "127.0.0.2");
  BrokerClient client({},
                      BrokerTls{.caFile = folder.write("ca.pem", ca.certPem), .serverName = "broker.test"});
  const Got got = fetch(loop, client, urlOf("127.0.0.2", first.port()));
  ASSERT_TRUE(got.listing) << messageOf(got);
  EXPECT_EQ(got.listing->url, moved);
  EXPECT_EQ(got.body, listing);
  ASSERT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(first.requests()[0].serverName, "broker.test");
  EXPECT_EQ(target.requests()[0].serverName, "broker.test");
  EXPECT_EQ(target.requests()[0].host, "127.0.0.3:" + std::to_string(target.port()));
}

// A verified https broker that redirects to plain http is not followed: the password, and the
// request, would cross the network in clear.
TEST_F(BrokerTlsTest, ARedirectFromHttpsToHttpIsRefused) {
  asio::io_context plainContext;
  tcp::acceptor plain(plainContext, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string downgraded = "http://127.0.0.1:" + std::to_string(plain.local_endpoint().port()) + "/api";
  TlsBroker first(brokerIdentity, [&downgraded](const std::string&) {
    return "HTTP/1.1 302 Found\r\nLocation: " + downgraded +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  BrokerClient client({}, BrokerTls{.caFile = folder.write("ca.pem", ca.certPem)});
  const std::string url = urlOf("127.0.0.1", first.port());
  const Got got = fetch(loop, client, url);
  EXPECT_EQ(messageOf(got),
            "Get \"" + url + "\": refused a redirect from https to http: \"" + downgraded + "\"");
  // Nothing came to the plain listener: its backlog holds no connection.
  plain.non_blocking(true);
  boost::system::error_code none;
  tcp::socket accepted(plainContext);
  plain.accept(accepted, none);
  EXPECT_EQ(none, asio::error::would_block);
}

// A URL that names a host is checked against that host: the server name changes nothing for it.
TEST_F(BrokerTlsTest, AHostNameInTheUrlIsWhatIsChecked) {
  TlsBroker broker(brokerIdentity, ok, "127.0.0.1");
  const std::string url = urlOf("localhost", broker.port());
  BrokerClient client({},
                      BrokerTls{.caFile = folder.write("ca.pem", ca.certPem), .serverName = "broker.test"});
  const Got got = fetch(loop, client, url);
  ASSERT_FALSE(got.listing);
  EXPECT_NE(messageOf(got).find("target host name 'localhost'"), std::string::npos) << messageOf(got);
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(BrokerTlsTest, AServerNameLibcurlCannotTakeFailsTheFetch) {
  TlsBroker broker(brokerIdentity, ok, "127.0.0.2");
  const std::string url = urlOf("127.0.0.2", broker.port());
  BrokerClient client({},
                      BrokerTls{.caFile = folder.write("ca.pem", ca.certPem), .serverName = "bad name/x"});
  const std::string message = messageOf(fetch(loop, client, url));
  EXPECT_EQ(message.rfind("Get \"" + url + "\": server name \"bad name/x\": ", 0), 0u) << message;
  EXPECT_EQ(broker.connections(), 0);
}

}  // namespace
}  // namespace quenlor::broker
