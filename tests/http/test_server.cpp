// The server on a loopback port, driven over raw sockets so the exact bytes on the wire show; TLS
// through OpenSSL's client on the same sockets, with throwaway certificates made in memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "http/test_client.hpp"
#include "log/captured_log.hpp"
#include "log/process_log.hpp"
#include "welcome.hpp"

namespace quenlor::http {
namespace {

using namespace testing;

constexpr std::string_view plainText = "text/plain; charset=utf-8";

// Lines of 60 bytes: the hundred of them outgrow the response buffer.
void writeLongText(ResponseWriter& out, const Request&) {
  out.setHeader("Content-Type", plainText);
  for (int i = 0; i < 100; ++i) out.write(std::string(59, static_cast<char>('a' + i % 26)) + "\n");
}

std::string longText() {
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(59, static_cast<char>('a' + i % 26)) + "\n";
  return text;
}

// What an asynchronous handler heard of its client, told to the test. Every wait is bounded.
struct Watch {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool heardGone = false;
  std::atomic<bool> respondNow{false};

  // Responds "watched" once the test says so, unless the client left first: then the response is
  // abandoned at once.
  void watch(ResponseWriter& out, const boost::asio::any_io_executor& loop, ResponseDone done) {
    auto over = std::make_shared<bool>(false);
    auto timer = std::make_shared<boost::asio::steady_timer>(loop);
    out.whenClientGone([this, &out, done, over, timer] {
      if (std::exchange(*over, true)) return;
      timer->cancel();
      tell([&] { heardGone = true; });
      out.abandon();
      done();
    });
    tell([&] { entered = true; });
    respondWhenTold(out, std::move(done), over, timer, 2000);
  }

  void respondWhenTold(ResponseWriter& out, ResponseDone done, std::shared_ptr<bool> over,
                       std::shared_ptr<boost::asio::steady_timer> timer, int turns) {
    if (*over) return;
    if (respondNow || turns == 0) {
      *over = true;
      out.write("watched\n");
      return done();
    }
    timer->expires_after(std::chrono::milliseconds(5));
    timer->async_wait(
        [this, &out, done = std::move(done), over, timer, turns](const boost::system::error_code&) {
          respondWhenTold(out, done, over, timer, turns - 1);
        });
  }

  template <class Change>
  void tell(Change change) {
    std::lock_guard guard(lock);
    change();
    changed.notify_all();
  }
  void reset() {
    std::lock_guard guard(lock);
    entered = heardGone = false;
    respondNow = false;
  }
  template <class Condition>
  bool waitFor(Condition condition) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), condition);
  }
};

RouteTable testRoutes(Watch* watch = nullptr) {
  RouteTable routes;
  routes.handleSubtree("/", rootHandler);
  routes.handleExact("/metrics", [](ResponseWriter& out, const Request& request) {
    out.setHeader("Content-Type", plainText);
    out.write("metrics method=" + request.method + " target=" + request.target + " path=" + request.path +
              " query=" + request.query + " hasQuery=" + (request.hasQuery ? "yes" : "no") +
              " version=" + std::to_string(request.version) + "\n");
  });
  routes.handleExact("/head", [](ResponseWriter& out, const Request& request) {
    std::string text = std::string("secure=") + (request.secure ? "yes" : "no") + "\n";
    for (const auto& [name, value] : request.headers) text += name + "=" + value + "\n";
    text += "X-ONE is " + std::string(request.header("X-ONE")) + ", absent is '" +
            std::string(request.header("absent")) + "'\n";
    out.write(text);
  });
  routes.handleExact("/long", writeLongText);
  routes.handleExact("/empty", [](ResponseWriter&, const Request&) {});
  routes.handleExact("/unavailable", [](ResponseWriter& out, const Request&) {
    out.setStatus(503);
    out.setHeader("Content-Type", "text/plain; version=0.0.4");
    out.write("down\n");
  });
  routes.handleExact("/late", [](ResponseWriter& out, const Request&) {
    out.write("x");
    out.setStatus(500);                // too late: the first write fixed 200
    out.setHeader("X-Late", "still");  // in time: nothing has reached the wire
    out.setHeader("Content-Type", plainText);
  });
  routes.handleExact("/untyped", [](ResponseWriter& out, const Request&) { out.write("queue\x01name 1\n"); });
  routes.handleExact("/own-extra", [](ResponseWriter& out, const Request&) {
    out.setHeader("x-extra", "handler");
    out.setHeader("Content-Type", plainText);
    out.write("own\n");
  });
  // Abandoned before anything went out, and after the head and a first chunk did.
  routes.handleExact("/abandon-early", [](ResponseWriter& out, const Request&) {
    out.write("partial\n");
    out.abandon();
    out.write("more\n");
  });
  routes.handleExact("/abandon-late", [](ResponseWriter& out, const Request&) {
    out.write(std::string(5000, 'x'));
    out.abandon();
    out.write("more\n");
  });
  if (watch != nullptr) {
    routes.handleExactAsync(
        "/watch", [watch](ResponseWriter& out, const Request&, const boost::asio::any_io_executor& loop,
                          ResponseDone done) { watch->watch(out, loop, std::move(done)); });
  }
  return routes;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(PolicySource policy = {}) {
    ServerOptions options;
    options.errorLog = [](const std::string& line) { log::ProcessLog::instance().writeLine(line); };
    auto server = Server::listen("127.0.0.1:0", testRoutes(&watch_), std::move(policy), std::move(options));
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  unsigned short port() const { return server_->port(); }

  Response exchange(std::string_view request, bool headRequest = false) {
    Client client(port());
    EXPECT_TRUE(client.send(request));
    return client.read(headRequest);
  }

  Watch watch_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, WelcomePageForEveryOtherPathAndMethod) {
  for (const std::string& request :
       {head("GET", "/"), head("GET", "/anything/else"), head("GET", "/metrics/"),
        head("POST", "/", "Content-Length: 5\r\n") + "hello",
        head("POST", "/", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n"}) {
    Client client(port());
    ASSERT_TRUE(client.send(request));
    Response response = client.read();
    ASSERT_TRUE(response.ok) << request;
    EXPECT_EQ(response.wire, welcomeWire) << request;
    EXPECT_TRUE(
        std::regex_match(response.date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                                   "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                   "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << response.date;
    // The request body was consumed: the connection carries a clean second request.
    ASSERT_TRUE(client.send(head("GET", "/")));
    EXPECT_EQ(client.read().wire, welcomeWire) << request;
  }
}

TEST_F(ServerTest, HeadSendsTheHeadersWithoutTheBody) {
  Client client(port());
  ASSERT_TRUE(client.send(head("HEAD", "/")));
  Response response = client.read(true);
  EXPECT_EQ(response.wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
            "93\r\n\r\n");
  // Had any body byte followed, this response would not begin where it should.
  ASSERT_TRUE(client.send(head("GET", "/")));
  EXPECT_EQ(client.read().wire, welcomeWire);
}

TEST_F(ServerTest, MetricsRoutesOnTheDecodedPathOnly) {
  const struct {
    std::string target, body;
  } cases[] = {
      {"/metrics", "metrics method=GET target=/metrics path=/metrics query= hasQuery=no version=11\n"},
      {"/metrics?x=1",
       "metrics method=GET target=/metrics?x=1 path=/metrics query=x=1 hasQuery=yes version=11\n"},
      {"/%6Detrics", "metrics method=GET target=/%6Detrics path=/metrics query= hasQuery=no version=11\n"},
      {"http://example.com/metrics",
       "metrics method=GET target=http://example.com/metrics path=/metrics query= hasQuery=no version=11\n"},
  };
  for (const auto& c : cases) {
    Response response = exchange(head("GET", c.target));
    EXPECT_EQ(response.body, c.body) << c.target;
    EXPECT_TRUE(response.wire.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"))
        << response.wire;
  }
}

TEST_F(ServerTest, UncleanPathsRedirect) {
  const struct {
    std::string target, location, href;
  } cases[] = {
      {"//metrics", "/metrics", "/metrics"},
      {"/./metrics", "/metrics", "/metrics"},
      {"/x/../metrics", "/metrics", "/metrics"},
      {"//metrics?a=b", "/metrics?a=b", "/metrics?a=b"},
      {"/metrics//", "/metrics/", "/metrics/"},
      {"/%2E%2E/metrics", "/metrics", "/metrics"},
      {"//caf%C3%A9?", "/caf%C3%A9", "/caf%C3%A9"},
      {"//a&b?x=1&y='2'", "/a&b?x=1&y='2'", "/a&amp;b?x=1&amp;y=&#39;2&#39;"},
      {"http://example.com", "/", "/"},
  };
  for (const auto& c : cases) {
    const std::string body = "<a href=\"" + c.href + "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(exchange(head("GET", c.target)).wire,
              "HTTP/1.1 301 Moved Permanently\r\nLocation: " + c.location +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body)
        << c.target;
  }
  EXPECT_EQ(exchange(head("HEAD", "//metrics"), true).wire,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /metrics\r\nContent-Type: text/html; "
            "charset=utf-8\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(
      exchange(head("POST", "//metrics")).wire,
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /metrics\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveAsked) {
  Client plain(port());
  ASSERT_TRUE(plain.send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(plain.read().wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
            "93\r\nConnection: close\r\n\r\n" +
                welcomeBody);
  EXPECT_TRUE(plain.closedByServer());

  Client kept(port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const std::string keptWire =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
      "93\r\nConnection: keep-alive\r\n\r\n" +
      welcomeBody;
  EXPECT_EQ(kept.read().wire, keptWire);
  ASSERT_TRUE(kept.send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(kept.read().body,
            "metrics method=GET target=/metrics path=/metrics query= hasQuery=no version=10\n");
}

TEST_F(ServerTest, KeepAliveCarriesSeveralRequestsAndCloseEndsIt) {
  Client client(port());
  ASSERT_TRUE(client.send(head("GET", "/")));
  EXPECT_EQ(client.read().wire, welcomeWire);
  // Two more at once: responded to in order.
  ASSERT_TRUE(client.send(head("GET", "/metrics") + head("GET", "/", "Connection: close\r\n")));
  EXPECT_EQ(client.read().body,
            "metrics method=GET target=/metrics path=/metrics query= hasQuery=no version=11\n");
  Response last = client.read();
  EXPECT_NE(last.wire.find("\r\nConnection: close\r\n"), std::string::npos) << last.wire;
  EXPECT_EQ(last.body, welcomeBody);
  EXPECT_TRUE(client.closedByServer());
}

// A thousand requests in one write: every response, in order, however the server interleaves
// writing them with reading the next.
TEST_F(ServerTest, ALongRunOfPipelinedRequestsGetsItsResponsesInOrder) {
  constexpr int count = 1000;
  std::string requests;
  for (int i = 0; i < count; ++i) {
    requests += head("GET", "/metrics?n=" + std::to_string(i), i + 1 == count ? "Connection: close\r\n" : "");
  }
  Client client(port());
  ASSERT_TRUE(client.send(requests));
  for (int i = 0; i < count; ++i) {
    const Response response = client.read();
    ASSERT_TRUE(response.ok) << i;
    ASSERT_EQ(response.body, "metrics method=GET target=/metrics?n=" + std::to_string(i) +
                                 " path=/metrics query=n=" + std::to_string(i) +
                                 " hasQuery=yes version=11\n");
  }
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerTest, LongResponseIsChunkedToHttp11) {
  const std::string text = longText();
  // 68 lines fit the 4096-byte buffer; the 69th overflows it and goes out with them as one chunk.
  const std::string chunks =
      "102c\r\n" + text.substr(0, 4140) + "\r\n744\r\n" + text.substr(4140) + "\r\n0\r\n\r\n";
  Client client(port());
  ASSERT_TRUE(client.send(head("GET", "/long")));
  Response response = client.read();
  EXPECT_EQ(
      response.wire,
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nTransfer-Encoding: "
      "chunked\r\n\r\n" +
          chunks);
  EXPECT_EQ(response.body, text);
  ASSERT_TRUE(client.send(head("HEAD", "/long")));
  EXPECT_EQ(client.read(true).wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n\r\n");
  ASSERT_TRUE(client.send(head("GET", "/")));
  EXPECT_EQ(client.read().wire, welcomeWire);
}

TEST_F(ServerTest, LongResponseToHttp10EndsWithTheConnection) {
  Client client(port());
  ASSERT_TRUE(client.send("GET /long HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  Response response = client.read();
  EXPECT_EQ(response.wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nConnection: "
            "close\r\n\r\n" +
                longText());
}

// The handler's status and headers go out as it set them; the server names no type of its own.
TEST_F(ServerTest, HandlerStatusAndHeaders) {
  const struct {
    std::string target, wire;
  } cases[] = {
      {"/unavailable",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; version=0.0.4\r\nDate: "
       "<date>\r\nContent-Length: 5\r\n\r\ndown\n"},
      {"/late",
       "HTTP/1.1 200 OK\r\nX-Late: still\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
       "<date>\r\nContent-Length: 1\r\n\r\nx"},
      {"/empty", "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"/untyped", "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 13\r\n\r\nqueue\x01name 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(head("GET", c.target)).wire, c.wire) << c.target;
}

TEST_F(ServerTest, MalformedRequestsGetA4xxAndTheServerGoesOn) {
  const struct {
    std::string request, status;
    bool closes;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: test\r\nNo colon here\r\n\r\n", "400 Bad Request", true},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request", true},
      {"GET / HTTP/2.0\r\nHost: test\r\n\r\n", "505 HTTP Version Not Supported", true},
      {"GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string((1 << 20) + 1024, 'x') + "\r\n\r\n",
       "431 Request Header Fields Too Large", true},
      // One line longer than a header field can hold, in a head within the limit.
      {"GET / HTTP/1.1\r\nHost: test\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n",
       "431 Request Header Fields Too Large", true},
      {"GET / HTTP/1.1\r\nHost: test\r\n" + std::string(70000, 'X') + ": x\r\n\r\n",
       "431 Request Header Fields Too Large", true},
      {[] {
         std::string request = "GET / HTTP/1.1\r\nHost: test\r\n";
         for (int i = 0; i < 300; ++i) request += "X-" + std::to_string(i) + ": x\r\n";
         return request + "\r\n";
       }(),
       "431 Request Header Fields Too Large", true},
      // Lines that end in a bare LF or a lone CR, in the request line and in a field.
      {"GET / HTTP/1.1\nHost: test\n\n", "400 Bad Request", true},
      {"GET / HTTP/1.0\n\n", "400 Bad Request", true},
      {"GET / HTTP/1.1\rHost: test\r\n\r\n", "400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: test\n\r\n", "400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: test\rX-A: b\r\n\r\n", "400 Bad Request", true},
      {"GET / HTTP/1.1x\r\nHost: test\r\n\r\n", "400 Bad Request", true},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "400 Bad Request", true},
      // Framing that two readers could take two ways, and bodies or lines without an end.
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip\r\n\r\n" + head("GET", "/metrics"),
       "400 Bad Request", true},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", "400 Bad Request",
       true},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "400 Bad Request", true},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: a b/c\r\n\r\n", "400 Bad Request", true},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "400 Bad Request", true},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(70000, 'e'),
       "400 Bad Request", true},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(70000, '0'),
       "400 Bad Request", true},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " +
           std::string(70000, 't'),
       "431 Request Header Fields Too Large", true},
      {"POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1048576\r\n\r\n", "413 Payload Too Large", true},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" +
           std::string(70000, 'b'),
       "413 Payload Too Large", true},
      // Up to 64 KiB of body is read and thrown away; the connection goes on.
      {"POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'), "200 OK",
       false},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n8000;x=y\r\n" +
           std::string(32768, 'c') + "\r\n8000\r\n" + std::string(32768, 'c') + "\r\n0\r\nX-T: 1\r\n\r\n",
       "200 OK", false},
      {head("GET", "/%zz"), "400 Bad Request", false},
      {head("GET", "*"), "400 Bad Request", false},
      {head("OPTIONS", "*"), "200 OK", false},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.send(c.request);
    Response response = client.read();
    ASSERT_TRUE(response.ok) << c.status;
    EXPECT_TRUE(response.wire.starts_with("HTTP/1.1 " + c.status + "\r\n"))
        << c.request.substr(0, 60) << " got " << response.wire.substr(0, 40);
    if (c.closes) {
      EXPECT_TRUE(client.closedByServer()) << c.status;
    } else {
      ASSERT_TRUE(client.send(head("GET", "/")));
      EXPECT_EQ(client.read().wire, welcomeWire) << c.status;
    }
    EXPECT_EQ(exchange(head("GET", "/")).wire, welcomeWire) << c.status;
  }
}

TEST_F(ServerTest, ExpectContinueGetsItsInterimResponse) {
  Client client(port());
  ASSERT_TRUE(client.send(head("POST", "/", "Content-Length: 4\r\nExpect: 100-continue\r\n")));
  EXPECT_EQ(client.read(true).wire, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("body"));
  EXPECT_EQ(client.read().wire, welcomeWire);
}

TEST_F(ServerTest, HandlersSeeTheRequestHeadAsSent) {
  Client client(port());
  ASSERT_TRUE(
      client.send("GET /head HTTP/1.1\r\nHost: test\r\nx-one: 1\r\nAccept:  spaced out  \r\n"
                  "X-One: 2\r\n\r\n"));
  EXPECT_EQ(client.read().body,
            "secure=no\nHost=test\nx-one=1\nAccept=spaced out\nX-One=2\nX-ONE is 1, absent is ''\n");
  // The next request's head replaces the last one's entirely.
  ASSERT_TRUE(client.send("GET /head HTTP/1.1\r\nHost: other\r\n\r\n"));
  EXPECT_EQ(client.read().body, "secure=no\nHost=other\nX-ONE is , absent is ''\n");
}

// The handler waits for the test between its first look at the client and the next ones, and
// the client does one thing in that gap. A client that only waits or pipelines is still there;
// one that closes or half-closes shows as gone within the handler's bounded checks.
TEST_F(ServerTest, HandlersHearAtOnceThatTheirClientLeft) {
  enum class Act { wait, pipeline, halfClose, close };
  const struct {
    const char* name;
    Act act;
    bool gone;
  } cases[] = {
      {"waits", Act::wait, false},
      {"pipelines a request", Act::pipeline, false},
      {"half-closes", Act::halfClose, true},
      {"closes", Act::close, true},
      {"pipelines, then closes", Act::pipeline, true},
  };
  for (const auto& c : cases) {
    watch_.reset();
    auto client = std::make_unique<Client>(port());
    ASSERT_TRUE(client->send(head("GET", "/watch")));
    ASSERT_TRUE(watch_.waitFor([&] { return watch_.entered; })) << c.name;
    if (c.act == Act::pipeline) {
      ASSERT_TRUE(client->send(head("GET", "/metrics")));
      if (c.gone) client.reset();
    }
    if (c.act == Act::halfClose) client->shutdownWrite();
    if (c.act == Act::close) client.reset();
    if (c.gone) {
      // Heard without the handler asking, long before it would have responded.
      EXPECT_TRUE(watch_.waitFor([&] { return watch_.heardGone; })) << c.name;
      watch_.respondNow = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watch_.respondNow = true;
    // The response first, then the pipelined one; nobody was told the client left.
    EXPECT_EQ(client->read().body, "watched\n") << c.name;
    if (c.act == Act::pipeline) {
      EXPECT_EQ(client->read().body,
                "metrics method=GET target=/metrics path=/metrics query= hasQuery=no version=11\n");
    }
    EXPECT_FALSE(watch_.heardGone) << c.name;
  }
}

// A server that closes ends a handler still at work as a client that leaves does: through its
// cancellation slot, so it hears at once instead of working out its own time.
TEST_F(ServerTest, AClosingServerCancelsAHandlerAtWork) {
  Client client(port());
  ASSERT_TRUE(client.send(head("GET", "/watch")));
  ASSERT_TRUE(watch_.waitFor([&] { return watch_.entered; }));
  server_.reset();
  EXPECT_TRUE(watch_.heardGone);
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerTest, AnAbandonedResponseEndsTheConnection) {
  const struct {
    std::string target;
    bool headSent;
  } cases[] = {{"/abandon-early", false}, {"/abandon-late", true}};
  for (const auto& c : cases) {
    Client client(port());
    // The pipelined request gets no response: the connection ends with the abandoned one.
    ASSERT_TRUE(client.send(head("GET", c.target) + head("GET", "/")));
    if (c.headSent) {
      // The head and the first chunk left before the handler gave up; the last chunk never comes.
      Response cut = client.read();
      EXPECT_FALSE(cut.ok) << c.target;
    } else {
      EXPECT_TRUE(client.closedByServer()) << c.target;
    }
    EXPECT_EQ(exchange(head("GET", "/")).wire, welcomeWire) << c.target;
  }
}

TEST(ServerListen, FailuresNameWhatFailed) {
  auto first = Server::listen("127.0.0.1:0", RouteTable());
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  const struct {
    std::string address, message;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"nonsense", "listen tcp nonsense: address nonsense: missing port in address"},
      {"127.0.0.1:no-such-service", "listen tcp 127.0.0.1:no-such-service: unknown port no-such-service"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: port 65536 out of range (0 to 65535)"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto second = Server::listen(c.address, RouteTable());
    ASSERT_FALSE(second.ok()) << c.address;
    EXPECT_EQ(second.error().message, c.message);
  }
}

TEST(ServerListen, EmptyHostListensOnEveryInterface) {
  auto server = Server::listen(":0", testRoutes());
  ASSERT_TRUE(server.ok()) << server.error().message;
  (*server)->start();
  {
    Client v4((*server)->port(), AF_INET);
    ASSERT_TRUE(v4.connected());
    ASSERT_TRUE(v4.send(head("GET", "/")));
    EXPECT_EQ(v4.read().wire, welcomeWire);
    Client v6((*server)->port(), AF_INET6);
    if (v6.connected()) {  // hosts without IPv6 listen on IPv4 alone
      ASSERT_TRUE(v6.send(head("GET", "/")));
      EXPECT_EQ(v6.read().wire, welcomeWire);
    }
  }
}

// The port part may be a service name; "http" is port 80, which needs privileges or may be taken,
// so either it is bound or binding it is what failed.
TEST(ServerListen, ServiceNamesAndTheEmptyAddressMeanTheirPorts) {
  for (const std::string address : {"127.0.0.1:http", ""}) {
    auto server = Server::listen(address, RouteTable());
    if (server.ok()) {
      EXPECT_EQ((*server)->port(), 80) << address;
    } else {
      EXPECT_TRUE(server.error().message.starts_with(
          "listen tcp " + std::string(address.empty() ? ":80" : address) + ": bind: "))
          << server.error().message;
    }
  }
}

using log::testing::CapturedLog;

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

int descriptorCount() {
  std::error_code ignored;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++count;
  }
  return count;
}

// Every way a connection can end gives its thread and its socket back.
TEST_F(ServerTest, ConnectionsGiveBackTheirThreadsAndDescriptors) {
  const int threadsBefore = threadCount();
  // The first exchanges make what the process keeps for good (the Date text, the sanitizers' own,
  // what each event loop makes the first time it serves a connection); their threads are gone once
  // the count is back. Connections go to the loops in turn, so enough of them reach every loop.
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()) + 2; ++i)
    ASSERT_EQ(exchange(head("GET", "/")).wire, welcomeWire);
  for (int round = 0; round < 2000 && threadCount() != threadsBefore; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(threadCount(), threadsBefore);
  // That connection's socket closes a moment after the client saw its response: count once the
  // number has settled. The directory read holds one descriptor while counting.
  int descriptorsBefore = descriptorCount() + 1;
  for (int round = 0; round < 200; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = descriptorCount() + 1;
    if (now == descriptorsBefore) break;
    descriptorsBefore = now;
  }
  const std::string endings[] = {
      head("GET", "/") + head("GET", "/long"),                // keep-alive, closed by the client
      "GET / HTTP/1.0\r\n\r\n",                               // closed by the server
      "GARBAGE\r\n\r\n",                                      // refused
      head("POST", "/", "Content-Length: 100\r\n") + "part",  // body cut short
      "GET / HTTP/1.1\r\nHost: te",                           // head cut short
      "",                                                     // nothing at all
  };
  for (int i = 0; i < 200; ++i) {
    Client client(port());
    ASSERT_TRUE(client.connected());
    const std::string& request = endings[static_cast<std::size_t>(i) % std::size(endings)];
    ASSERT_TRUE(client.send(request));
    if (i % 12 == 0) client.read();  // some get their response before the client goes, some not
  }
  for (int round = 0;
       round < 2000 && (threadCount() != threadsBefore || descriptorCount() + 1 != descriptorsBefore);
       ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(descriptorCount() + 1, descriptorsBefore);
  ASSERT_EQ(exchange(head("GET", "/")).wire, welcomeWire);
}

// Out of descriptors, accepting fails for a while: logged at once, then at most a line a second
// with the failures folded into it and the delay grown meanwhile; then served.
TEST_F(ServerTest, TemporaryAcceptFailuresBackOffAndRecover) {
  auto captured = std::make_shared<CapturedLog>();
  log::ProcessLog::instance().setDestination(captured);
  // The undefined-behaviour checker needs a descriptor the first time it meets a dynamic type:
  // every call made while descriptors run out, or just after, is made once before.
  log::ProcessLog::instance().writeLine("warm-up");
  ASSERT_EQ(captured->lines().size(), 1u);
  // So is the error category an accept failure carries.
  const boost::system::error_code warmUp(EMFILE, boost::system::system_category());
  ASSERT_TRUE(warmUp.failed());
  const unsigned short serverPort = port();
  const int threadsBefore = threadCount();
  const int descriptorsBefore = descriptorCount();
  ASSERT_EQ(exchange(head("GET", "/")).wire, welcomeWire);
  // That connection's socket must be closed (and any thread it had gone), or the slot would open
  // mid-test.
  for (int round = 0;
       round < 2000 && (threadCount() != threadsBefore || descriptorCount() != descriptorsBefore); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(threadCount(), threadsBefore);
  ASSERT_EQ(descriptorCount(), descriptorsBefore);

  Client client(AF_INET);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  {
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int i = 0; i < 256; ++i) {
      int fd = ::dup(0);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
  }
  // The handshake completes in the backlog; the server's accept finds no descriptor left.
  client.connect(serverPort);
  ASSERT_TRUE(client.connected());
  // Wait, bounded, for the first line and the one that folds in the failures after it.
  for (int round = 0; round < 2000 && captured->lines().size() < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(client.send(head("GET", "/")));
  EXPECT_EQ(client.read().wire, welcomeWire);
  log::ProcessLog::instance().setDestination(log::standardError());

  const std::vector<std::string> lines = captured->lines();
  ASSERT_GE(lines.size(), 3u);
  const std::string failure =
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} http: Accept error: too many open files; ";
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(failure + "retrying in 5ms\n"))) << lines[1];
  // 10, 20, 40, ... ms: within the second after the first line, several more failures.
  std::smatch folded;
  ASSERT_TRUE(std::regex_match(lines[2], folded,
                               std::regex(failure + "retrying in ([0-9]+)(ms|s) \\(and ([0-9]+) more in the "
                                                    "last second\\)\n")))
      << lines[2];
  EXPECT_GE(std::stoi(folded[3]), 2) << lines[2];
  EXPECT_GE(std::stoi(folded[1]) * (folded[2] == "s" ? 1000 : 1), 40) << lines[2];
}

// Refuses /private without the right key; adds its headers to every response.
class TestPolicy final : public ListenerPolicy {
 public:
  explicit TestPolicy(std::shared_ptr<boost::asio::ssl::context> tls) : tls_(std::move(tls)) {}
  std::shared_ptr<boost::asio::ssl::context> tls() const override { return tls_; }
  std::optional<Refusal> authorize(const Request& request) const override {
    if (request.path != "/private" || request.header("x-key") == "open") return std::nullopt;
    return Refusal{401,
                   {{"WWW-Authenticate", "Key realm=\"test\""}, {"Content-Type", std::string(plainText)}},
                   "401 Unauthorized\n"};
  }
  bool slowToAuthorize(const Request&) const override { return false; }
  const HeaderFields& extraHeaders() const override { return extra_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HeaderFields extra_{{"X-Frame-Options", "DENY"}, {"X-Extra", "policy"}};
};

class PolicyServerTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    first_ = new Identity(newIdentity("first"));
    second_ = new Identity(newIdentity("second"));
    clientIdentity_ = new Identity(newIdentity("client"));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    delete clientIdentity_;
  }

  void SetUp() override {
    start([this] {
      std::lock_guard guard(policyLock_);
      return policy_;
    });
  }
  void usePolicy(std::shared_ptr<boost::asio::ssl::context> tls) {
    std::lock_guard guard(policyLock_);
    policy_ = std::make_shared<TestPolicy>(std::move(tls));
  }

  // A TLS client that trusts both server certificates, connected and through its handshake.
  std::unique_ptr<Client> tlsClient() {
    auto client = std::make_unique<Client>(port());
    EXPECT_TRUE(client->startTls(trusting_.get()));
    return client;
  }

  static inline Identity* first_ = nullptr;
  static inline Identity* second_ = nullptr;
  static inline Identity* clientIdentity_ = nullptr;
  ClientContext trusting_ = clientContext({first_, second_});
  std::mutex policyLock_;
  std::shared_ptr<const ListenerPolicy> policy_ = std::make_shared<TestPolicy>(nullptr);
};

const std::string extraWire = "X-Frame-Options: DENY\r\nX-Extra: policy\r\n";

TEST_F(PolicyServerTest, RefusalsGetAResponseAndTheConnectionGoesOn) {
  Client client(port());
  ASSERT_TRUE(client.send(head("GET", "/private")));
  EXPECT_EQ(client.read().wire,
            "HTTP/1.1 401 Unauthorized\r\n" + extraWire +
                "WWW-Authenticate: Key realm=\"test\"\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nDate: <date>\r\nContent-Length: 17\r\n\r\n401 Unauthorized\n");
  // Admitted: routed as usual. "/private" is no route of its own, so the welcome page responds.
  ASSERT_TRUE(client.send(head("GET", "/private", "X-Key: open\r\n")));
  EXPECT_EQ(client.read().body, welcomeBody);

  // A refused request's body is not read: the connection ends after the refusal.
  Client uploading(port());
  ASSERT_TRUE(uploading.send(head("POST", "/private", "Content-Length: 100000\r\n")));
  EXPECT_TRUE(uploading.read().wire.starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_TRUE(uploading.closedByServer());
}

TEST_F(PolicyServerTest, ExtraHeadersGoWithEveryResponse) {
  const struct {
    std::string request, start;
  } cases[] = {
      {head("GET", "/"), "HTTP/1.1 200 OK\r\n" + extraWire + "Content-Type"},
      {head("GET", "/private"), "HTTP/1.1 401 Unauthorized\r\n" + extraWire + "WWW-Authenticate"},
      {head("GET", "//metrics"), "HTTP/1.1 301 Moved Permanently\r\n" + extraWire + "Location"},
      {head("GET", "/%zz"), "HTTP/1.1 400 Bad Request\r\n" + extraWire + "Content-Type"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n" + extraWire + "Content-Type"},
      {"GET / HTTP/1.1\r\nHost: test\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n" + extraWire + "Content-Type"},
      // The handler's own header of the same name wins, in the policy's place.
      {head("GET", "/own-extra"),
       "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nX-Extra: handler\r\nContent-Type"},
  };
  for (const auto& c : cases) {
    Response response = exchange(c.request);
    EXPECT_TRUE(response.wire.starts_with(c.start)) << response.wire;
  }
}

TEST_F(PolicyServerTest, TlsCarriesTheSameResponses) {
  usePolicy(serverContext(*first_));
  auto client = tlsClient();
  EXPECT_EQ(client->peerName(), "first");
  ASSERT_TRUE(client->send(head("GET", "/head", "X-One: 1\r\n")));
  EXPECT_EQ(client->read().body, "secure=yes\nHost=test\nX-One=1\nX-ONE is 1, absent is ''\n");
  // Keep-alive, a chunked response and a refusal over the same session.
  ASSERT_TRUE(client->send(head("GET", "/long")));
  EXPECT_EQ(client->read().body, longText());
  ASSERT_TRUE(client->send(head("GET", "/private")));
  EXPECT_TRUE(client->read().wire.starts_with("HTTP/1.1 401 Unauthorized\r\n" + extraWire));
  ASSERT_TRUE(client->send(head("GET", "/", "Connection: close\r\n")));
  EXPECT_EQ(client->read().body, welcomeBody);
  EXPECT_TRUE(client->closedByServer());
}

TEST_F(PolicyServerTest, PlainHttpOnTheTlsPortIsToldSo) {
  usePolicy(serverContext(*first_));
  Client client(port());
  ASSERT_TRUE(client.send(head("GET", "/")));
  EXPECT_EQ(client.read().wire,
            "HTTP/1.1 400 Bad Request\r\n" + extraWire +
                "Content-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
                "48\r\nConnection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(PolicyServerTest, ANewConnectionTakesTheCurrentCertificate) {
  usePolicy(serverContext(*first_));
  auto before = tlsClient();
  EXPECT_EQ(before->peerName(), "first");
  usePolicy(serverContext(*second_));
  auto after = tlsClient();
  EXPECT_EQ(after->peerName(), "second");
  // The connection made before the change goes on with its session.
  for (Client* client : {before.get(), after.get()}) {
    ASSERT_TRUE(client->send(head("GET", "/")));
    EXPECT_EQ(client->read().body, welcomeBody);
  }
  // Back to plain HTTP for the next connection.
  usePolicy(nullptr);
  EXPECT_EQ(exchange(head("GET", "/")).wire, "HTTP/1.1 200 OK\r\n" + extraWire + welcomeWire.substr(17));
}

// A session begun under TLS settings that have since been reloaded (a client certificate now
// required, say) ends with its next response; the client's next connection meets the new settings.
TEST_F(PolicyServerTest, AReloadEndsAKeptSessionAfterItsResponse) {
  usePolicy(serverContext(*first_));
  auto kept = tlsClient();
  ASSERT_TRUE(kept->send(head("GET", "/")));
  EXPECT_EQ(kept->read().body, welcomeBody);
  usePolicy(serverContext(*first_, clientIdentity_));
  ASSERT_TRUE(kept->send(head("GET", "/")));
  const Response last = kept->read();
  EXPECT_EQ(last.body, welcomeBody);
  EXPECT_NE(last.wire.find("\r\nConnection: close\r\n"), std::string::npos) << last.wire;
  EXPECT_TRUE(kept->closedByServer());
}

// Each failed handshake is one log line and ends its own connection; a session made before it
// and one made after it are served.
TEST_F(PolicyServerTest, AFailedHandshakeEndsOnlyItsConnection) {
  auto captured = std::make_shared<CapturedLog>();
  log::ProcessLog::instance().setDestination(captured);
  ClientContext oldVersion = clientContext({first_});
  SSL_CTX_set_security_level(oldVersion.get(), 0);
  SSL_CTX_set_max_proto_version(oldVersion.get(), TLS1_1_VERSION);
  ClientContext withoutCertificate = clientContext({first_});
  const struct {
    const char* name;
    bool clientCertificateRequired;
    SSL_CTX* client;      // null: the raw bytes below are sent instead of a handshake
    std::string garbage;  // not a letter first, so not taken for plain HTTP
  } cases[] = {
      {"an old protocol version", false, oldVersion.get(), ""},
      {"no client certificate", true, withoutCertificate.get(), ""},
      {"a handshake record that holds no hello", false, nullptr,
       std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9)},
      {"bytes that are no record", false, nullptr, std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8)},
  };
  for (const auto& c : cases) {
    usePolicy(serverContext(*first_));
    auto established = tlsClient();
    if (c.clientCertificateRequired) usePolicy(serverContext(*first_, clientIdentity_));
    const std::size_t linesBefore = captured->lines().size();
    {
      Client failing(port());
      if (c.client != nullptr) {
        // With TLS 1.3 the client may finish first and learn of the refusal on its first read.
        if (failing.startTls(c.client)) failing.send(head("GET", "/"));
      } else {
        ASSERT_TRUE(failing.send(c.garbage));
      }
      EXPECT_FALSE(failing.read().ok) << c.name;
    }
    for (int round = 0; round < 2000 && captured->lines().size() == linesBefore; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<std::string> lines = captured->lines();
    ASSERT_EQ(lines.size(), linesBefore + 1) << c.name;
    EXPECT_TRUE(
        std::regex_match(lines.back(), std::regex("[0-9/]{10} [0-9:]{8} http: TLS handshake error from "
                                                  "127\\.0\\.0\\.1:[0-9]+: [^\n]+\n")))
        << lines.back();
    usePolicy(serverContext(*first_));
    ASSERT_TRUE(established->send(head("GET", "/")));
    EXPECT_EQ(established->read().body, welcomeBody) << c.name;
    auto later = tlsClient();
    ASSERT_TRUE(later->send(head("GET", "/")));
    EXPECT_EQ(later->read().body, welcomeBody) << c.name;
  }
  log::ProcessLog::instance().setDestination(log::standardError());
}

}  // namespace
}  // namespace quenlor::http
