// What a client that merely reaches the port can make the server spend: deadlines on every phase
// it controls, the bound on connections, the bound on work threads and on password checks.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection_registry.hpp"
#include "http/server.hpp"
#include "http/test_client.hpp"
#include "welcome.hpp"

namespace quenlor::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A door the test opens: handlers behind it wait on the loop (bounded) until it does.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<bool> open{false};
  int waiting = 0;

  // Runs `then` on the loop once the door is open, polling every 5 ms for at most 10 s.
  void pass(const boost::asio::any_io_executor& loop, std::function<void()> then) {
    {
      std::lock_guard guard(lock);
      ++waiting;
      changed.notify_all();
    }
    wait(std::make_shared<boost::asio::steady_timer>(loop), 2000, std::move(then));
  }
  bool waitForWaiting(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return waiting >= count; });
  }
  void release() { open = true; }

 private:
  void wait(std::shared_ptr<boost::asio::steady_timer> timer, int turns, std::function<void()> then) {
    if (open || turns == 0) return then();
    timer->expires_after(5ms);
    timer->async_wait([this, timer, turns, then = std::move(then)](const boost::system::error_code&) mutable {
      wait(timer, turns - 1, std::move(then));
    });
  }
};

// Admits every request; one with "X-Slow" counts as a password check that takes a while.
class SlowCheckPolicy final : public ListenerPolicy {
 public:
  explicit SlowCheckPolicy(std::shared_ptr<boost::asio::ssl::context> tls = nullptr) : tls_(std::move(tls)) {}
  std::shared_ptr<boost::asio::ssl::context> tls() const override { return tls_; }
  bool slowToAuthorize(const Request& request) const override { return !request.header("X-Slow").empty(); }
  std::optional<Refusal> authorize(const Request& request) const override {
    if (request.header("X-Slow").empty()) return std::nullopt;
    const int now = ++running_;
    int seen = mostAtOnce_.load();
    while (now > seen && !mostAtOnce_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(300ms);
    --running_;
    ++checks_;
    return std::nullopt;
  }
  const HeaderFields& extraHeaders() const override { return none_; }

  int mostAtOnce() const { return mostAtOnce_; }
  int checks() const { return checks_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HeaderFields none_;
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> mostAtOnce_{0};
  mutable std::atomic<int> checks_{0};
};

// A password check ("X-Slow") that holds its thread until the test opens the door (at most 10 s);
// counts the checks that began.
class DoorCheckPolicy final : public ListenerPolicy {
 public:
  std::shared_ptr<boost::asio::ssl::context> tls() const override { return nullptr; }
  bool slowToAuthorize(const Request& request) const override { return !request.header("X-Slow").empty(); }
  std::optional<Refusal> authorize(const Request& request) const override {
    if (request.header("X-Slow").empty()) return std::nullopt;
    std::unique_lock guard(lock_);
    ++began_;
    changed_.notify_all();
    changed_.wait_for(guard, 10s, [&] { return open_; });
    return std::nullopt;
  }
  const HeaderFields& extraHeaders() const override { return none_; }

  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForBegun(int count) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return began_ >= count; });
  }
  int began() const {
    std::lock_guard guard(lock_);
    return began_;
  }

 private:
  HeaderFields none_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  mutable int began_ = 0;
  bool open_ = false;
};

class LimitsTest : public ::testing::Test {
 protected:
  void start(ServerOptions options, std::shared_ptr<const ListenerPolicy> policy = nullptr) {
    options.errorLog = [this](const std::string& line) {
      std::lock_guard guard(logLock_);
      logged_.push_back(line);
      loggedAt_.push_back(std::chrono::steady_clock::now());
    };
    RouteTable routes;
    routes.handleSubtree("/", rootHandler);
    routes.handleExactAsync("/block", [this](ResponseWriter& out, const Request&,
                                             const boost::asio::any_io_executor& loop, ResponseDone done) {
      gate_.pass(loop, [&out, done = std::move(done)] {
        out.write("passed\n");
        done();
      });
    });
    routes.handleExactAsync("/slow", [](ResponseWriter& out, const Request&,
                                        const boost::asio::any_io_executor& loop, ResponseDone done) {
      auto timer = std::make_shared<boost::asio::steady_timer>(loop, 800ms);
      timer->async_wait([timer, &out, done = std::move(done)](const boost::system::error_code&) {
        out.write("slow\n");
        done();
      });
    });
    // Asynchronous, on the loop: once the test lets it through, at once, or never, by throwing.
    routes.handleExactAsync("/later", [this](ResponseWriter& out, const Request&,
                                             const boost::asio::any_io_executor& loop, ResponseDone done) {
      auto timer = std::make_shared<boost::asio::steady_timer>(loop);
      waitForLetThrough(timer, 1000, [&out, done = std::move(done)] {
        out.write("later\n");
        done();
      });
    });
    // 4 MiB, made at once: a client that does not read it leaves it waiting for the socket.
    routes.handleExact("/big", [](ResponseWriter& out, const Request&) {
      const std::string block(64 << 10, 'b');
      for (int i = 0; i < 64; ++i) out.write(block);
    });
    // 8 MiB in parts of 256 KiB, each sent before the next is made, as a scrape sends its response.
    routes.handleExactAsync("/parts",
                            [this](ResponseWriter& out, const Request&, const boost::asio::any_io_executor&,
                                   ResponseDone done) { writePart(out, std::move(done), 32); });
    routes.handleExactAsync("/later-now", [](ResponseWriter& out, const Request&,
                                             const boost::asio::any_io_executor&, ResponseDone done) {
      out.write("now\n");
      done();
    });
    routes.handleExactAsync("/later-throws",
                            [](ResponseWriter&, const Request&, const boost::asio::any_io_executor&,
                               ResponseDone) { throw std::runtime_error("no response"); });
    PolicySource source;
    if (policy) source = [policy] { return policy; };
    auto server = Server::listen("127.0.0.1:0", std::move(routes), std::move(source), std::move(options));
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }
  void TearDown() override {
    gate_.release();
    server_.reset();
  }
  // Polls every 10 ms, at most `turns` times, whether the test let the asynchronous responses through.
  void waitForLetThrough(std::shared_ptr<boost::asio::steady_timer> timer, int turns,
                         std::function<void()> then) {
    if (letThrough_ || turns == 0) return then();
    timer->expires_after(10ms);
    timer->async_wait([this, timer, turns, then = std::move(then)](const boost::system::error_code&) mutable {
      waitForLetThrough(timer, turns - 1, std::move(then));
    });
  }
  void writePart(ResponseWriter& out, ResponseDone done, int left) {
    if (left == 0) return done();
    out.write(std::string(256 << 10, 'p'));
    ++partsMade_;
    out.afterSent(
        [this, &out, done = std::move(done), left]() mutable { writePart(out, std::move(done), left - 1); });
  }
  // Until the parts' writer has stopped making parts for 300 ms: its client's socket is full.
  bool waitForStalledParts() {
    int seen = -1;
    int still = 0;
    for (int round = 0; round < 100; ++round) {
      std::this_thread::sleep_for(100ms);
      const int now = partsMade_;
      still = now > 0 && now == seen ? still + 1 : 0;
      if (still == 3) return now < 32;
      seen = now;
    }
    return false;
  }
  // With one sign-in thread, five password checks ("X-Slow"): one under way behind the door, four
  // waiting; from `from`, or the loopback address. Empty when the first check never began.
  std::vector<std::unique_ptr<Client>> fillSignInQueue(DoorCheckPolicy& policy, const char* from = nullptr) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(from != nullptr ? std::make_unique<Client>(server_->port(), from)
                                        : std::make_unique<Client>(server_->port()));
      if (!clients.back()->send(head("GET", "/", "X-Slow: 1\r\n"))) return {};
      if (i == 0 && !policy.waitForBegun(1)) return {};
    }
    std::this_thread::sleep_for(100ms);  // all queued
    return clients;
  }
  std::vector<std::string> logged() {
    std::lock_guard guard(logLock_);
    return logged_;
  }
  std::vector<std::chrono::steady_clock::time_point> loggedAt() {
    std::lock_guard guard(logLock_);
    return loggedAt_;
  }

  Gate gate_;
  std::atomic<bool> letThrough_{false};
  std::unique_ptr<Server> server_;
  std::atomic<int> partsMade_{0};
  std::mutex logLock_;
  std::vector<std::string> logged_;
  std::vector<std::chrono::steady_clock::time_point> loggedAt_;
};

TEST_F(LimitsTest, SilentSlowAndIdleClientsAreClosedWithoutAResponse) {
  ServerOptions options;
  options.readHeaderTimeout = 300ms;
  options.idleTimeout = 600ms;
  start(options);
  const struct {
    const char* name;
    std::string first;  // responded to before the client falls silent
    std::string then;   // sent, then nothing more
  } cases[] = {
      {"sends nothing", "", ""},
      {"sends half a head", "", "GET / HTTP/1.1\r\nHost: te"},
      {"sends half a body", "", head("POST", "/", "Content-Length: 10\r\n") + "12345"},
      {"stays idle after a response", head("GET", "/"), ""},
      {"sends half of a second head", head("GET", "/"), "GET / HT"},
  };
  for (const auto& c : cases) {
    Client client(server_->port());
    if (!c.first.empty()) {
      ASSERT_TRUE(client.send(c.first));
      EXPECT_EQ(client.read().body, welcomeBody) << c.name;
    }
    if (!c.then.empty()) {
      ASSERT_TRUE(client.send(c.then));
    }
    EXPECT_TRUE(client.endedByServer()) << c.name;
  }
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(LimitsTest, AHandlerInFlightOutlastsEveryDeadline) {
  ServerOptions options;
  options.readHeaderTimeout = 200ms;
  options.idleTimeout = 200ms;
  start(options);
  Client client(server_->port());
  ASSERT_TRUE(client.send(head("GET", "/slow")));
  EXPECT_EQ(client.read().body, "slow\n");
  // Pipelined behind a slow response, a request waits as long as the response takes.
  ASSERT_TRUE(client.send(head("GET", "/slow") + head("GET", "/")));
  EXPECT_EQ(client.read().body, "slow\n");
  EXPECT_EQ(client.read().body, welcomeBody);
}

// A handler that waits on the loop holds neither the loop nor a thread, and no deadline cuts it.
TEST_F(LimitsTest, AResponseMadeLaterLeavesTheLoopFree) {
  ServerOptions options;
  options.ioThreads = 1;
  options.readHeaderTimeout = 100ms;
  options.idleTimeout = 100ms;
  start(options);
  Client waiting(server_->port());
  ASSERT_TRUE(waiting.send(head("GET", "/later") + head("GET", "/")));
  std::this_thread::sleep_for(300ms);  // past every deadline
  // The one loop still serves others: responded to while the first response is still to come.
  Client other(server_->port());
  ASSERT_TRUE(other.send(head("GET", "/later-now")));
  EXPECT_EQ(other.read().body, "now\n");
  ASSERT_TRUE(other.send(head("GET", "/")));
  EXPECT_EQ(other.read().body, welcomeBody);
  letThrough_ = true;
  EXPECT_EQ(waiting.read().body, "later\n");
  EXPECT_EQ(waiting.read().body, welcomeBody);  // the pipelined request, after it
  // A handler that throws loses its connection, not the server.
  ASSERT_TRUE(other.send(head("GET", "/later-throws")));
  EXPECT_TRUE(other.endedByServer());
  EXPECT_EQ(logged(), std::vector<std::string>{"http: panic serving connection: no response"});
}

TEST_F(LimitsTest, HalfATlsHandshakeIsClosedQuietly) {
  const Identity identity = newIdentity("server");
  ServerOptions options;
  options.readHeaderTimeout = 300ms;
  start(options, std::make_shared<SlowCheckPolicy>(serverContext(identity)));
  Client client(server_->port());
  // The start of a ClientHello record, and no more.
  ASSERT_TRUE(client.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8)));
  EXPECT_TRUE(client.endedByServer());
  // A whole handshake still gets in, and through its request.
  ClientContext trusting = clientContext({&identity});
  Client secure(server_->port());
  ASSERT_TRUE(secure.startTls(trusting.get()));
  ASSERT_TRUE(secure.send(head("GET", "/")));
  EXPECT_EQ(secure.read().body, welcomeBody);
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(LimitsTest, AtTheBoundTheLongestWaitingConnectionMakesRoom) {
  ServerOptions options;
  options.maxConnections = 3;
  start(options);
  std::vector<std::unique_ptr<Client>> silent;
  // Accepted in the order they connect, so the first has waited longest; each from an address of
  // its own, so none is at its address's share.
  const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const char* from : addresses) silent.push_back(std::make_unique<Client>(server_->port(), from));
  // A collector gets in while the bound is full of connections that do nothing, twice; the first
  // stays connected, so the second (from another address) must make room too.
  std::vector<std::unique_ptr<Client>> collectors;
  const char* collectorAddresses[] = {"127.0.0.1", "127.0.0.5"};
  for (int round = 0; round < 2; ++round) {
    collectors.push_back(std::make_unique<Client>(server_->port(), collectorAddresses[round]));
    ASSERT_TRUE(collectors.back()->send(head("GET", "/")));
    EXPECT_EQ(collectors.back()->read().body, welcomeBody) << round;
  }
  // The two that had waited longest were closed for them; the newest silent one is still open.
  EXPECT_TRUE(silent[0]->endedByServer());
  EXPECT_TRUE(silent[1]->endedByServer());
  EXPECT_TRUE(silent[2]->openAndQuiet());
}

TEST_F(LimitsTest, WhenEveryConnectionIsBusyTheNewcomerIsTurnedAway) {
  ServerOptions options;
  options.maxConnections = 2;
  start(options);
  Client first(server_->port(), "127.0.0.2");
  Client second(server_->port(), "127.0.0.3");
  ASSERT_TRUE(first.send(head("GET", "/block")));
  ASSERT_TRUE(second.send(head("GET", "/block")));
  ASSERT_TRUE(gate_.waitForWaiting(2));
  Client third(server_->port(), "127.0.0.4");
  EXPECT_TRUE(third.endedByServer());
  gate_.release();
  EXPECT_EQ(first.read().body, "passed\n");
  EXPECT_EQ(second.read().body, "passed\n");
  // Once their responses are done they wait like any idle connection, and a newcomer gets in; the
  // server may still be finishing them when the clients have read the responses.
  bool responded = false;
  for (int attempt = 0; attempt < 100 && !responded; ++attempt) {
    Client later(server_->port());
    responded = later.send(head("GET", "/")) && later.read().body == welcomeBody;
    if (!responded) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(responded);
}

// Password checks run a bounded number at once; those that wait past the head's deadline are told
// to come back, and requests that need no check are responded to meanwhile.
TEST_F(LimitsTest, PasswordChecksAreBoundedAndALateOneIsToldToRetry) {
  auto policy = std::make_shared<SlowCheckPolicy>();
  ServerOptions options;
  options.readHeaderTimeout = 1s;
  options.signInThreads = 1;
  start(options, policy);
  constexpr int flood = 8;  // at 300 ms a check, far more than one second's worth
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < flood; ++i) {
    clients.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(clients.back()->send(head("GET", "/", "X-Slow: 1\r\n")));
  }
  Client quick(server_->port());
  ASSERT_TRUE(quick.send(head("GET", "/")));
  EXPECT_EQ(quick.read().body, welcomeBody);
  int admitted = 0;
  int toldToRetry = 0;
  for (auto& client : clients) {
    const Response response = client->read();
    if (response.body == welcomeBody) {
      ++admitted;
    } else {
      EXPECT_TRUE(response.wire.starts_with("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n"))
          << response.wire;
      ++toldToRetry;
    }
  }
  EXPECT_EQ(admitted + toldToRetry, flood);
  EXPECT_GT(toldToRetry, 0);
  EXPECT_EQ(policy->checks(), admitted);
  EXPECT_EQ(policy->mostAtOnce(), 1);
}

// Head and body share the request's time from its first byte: a client cannot take the whole
// timeout for its head and again for its body.
TEST_F(LimitsTest, ABodyCountsAgainstTheRequestsTime) {
  ServerOptions options;
  options.readHeaderTimeout = 1s;
  start(options);
  const std::string request = head("POST", "/", "Content-Length: 10\r\n") + "0123456789";
  const std::size_t bodyStart = request.size() - 10;
  const struct {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::size_t>> sends;  // after a pause, up to an offset
    bool responded;
  } cases[] = {
      {"head and body in time", {{0ms, 10}, {300ms, bodyStart}, {300ms, request.size()}}, true},
      // Each half within the timeout of its own start, together past the request's.
      {"head slow, then body slow",
       {{0ms, 10}, {400ms, bodyStart + 2}, {450ms, request.size() - 1}, {500ms, request.size()}},
       false},
  };
  for (const auto& c : cases) {
    Client client(server_->port());
    std::size_t sent = 0;
    for (const auto& [pause, upTo] : c.sends) {
      std::this_thread::sleep_for(pause);
      client.send(std::string_view(request).substr(sent, upTo - sent));  // may fail once closed
      sent = upTo;
    }
    if (c.responded) {
      EXPECT_EQ(client.read().body, welcomeBody) << c.name;
    } else {
      EXPECT_TRUE(client.endedByServer()) << c.name;
    }
  }
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

// Waiting for a password check is a phase the client paces (by sending a password that costs a
// check): at the bound such a connection makes room like a slow head, whether its check is under
// way or waits for a thread; the waiting one's check is never run.
TEST_F(LimitsTest, ConnectionsWaitingForAPasswordCheckMakeRoom) {
  auto policy = std::make_shared<DoorCheckPolicy>();
  ServerOptions options;
  options.maxConnections = 2;
  options.readHeaderTimeout = 10s;
  options.signInThreads = 1;
  start(options, policy);
  Client checked(server_->port(), "127.0.0.2");
  ASSERT_TRUE(checked.send(head("GET", "/", "X-Slow: 1\r\n")));
  ASSERT_TRUE(policy->waitForBegun(1));
  Client waiting(server_->port(), "127.0.0.3");
  ASSERT_TRUE(waiting.send(head("GET", "/", "X-Slow: 1\r\n")));
  std::this_thread::sleep_for(100ms);  // its check is queued behind the first
  for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
    Client collector(server_->port(), from);
    ASSERT_TRUE(collector.send(head("GET", "/")));
    EXPECT_EQ(collector.read().body, welcomeBody) << from;
  }
  EXPECT_TRUE(checked.endedByServer());
  EXPECT_TRUE(waiting.endedByServer());
  policy->open();
  std::this_thread::sleep_for(100ms);  // a check taken back would have run by now
  EXPECT_EQ(policy->began(), 1);
}

// At most four checks a thread wait; the next is told to come back at once, not when the queue
// gets to it.
TEST_F(LimitsTest, AFullSignInQueueResponds429AtOnce) {
  auto policy = std::make_shared<DoorCheckPolicy>();
  ServerOptions options;
  options.readHeaderTimeout = 10s;
  options.signInThreads = 1;
  start(options, policy);
  const auto queued = fillSignInQueue(*policy);
  ASSERT_EQ(queued.size(), 5u);
  Client refused(server_->port());
  ASSERT_TRUE(refused.send(head("GET", "/", "X-Slow: 1\r\n")));
  const Response response = refused.read();  // while the door is still shut
  EXPECT_EQ(response.wire,
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nDate: <date>\r\nContent-Length: 22\r\n\r\n429 Too Many Requests\n");
  EXPECT_EQ(policy->began(), 1);
  policy->open();
  for (auto& client : queued) EXPECT_EQ(client->read().body, welcomeBody);
  EXPECT_EQ(policy->began(), 5);
}

// A check still waiting for a thread when its request's time is up is dropped unrun, and its
// request gets 429; one that began in time is waited for and its outcome used; one whose client left is
// not run.
TEST_F(LimitsTest, AQueuedCheckPastItsDeadlineOrWithoutItsClientIsNeverRun) {
  auto policy = std::make_shared<DoorCheckPolicy>();
  ServerOptions options;
  options.readHeaderTimeout = 600ms;
  options.signInThreads = 1;
  start(options, policy);
  Client first(server_->port());
  ASSERT_TRUE(first.send(head("GET", "/", "X-Slow: 1\r\n")));
  ASSERT_TRUE(policy->waitForBegun(1));
  Client late(server_->port());
  ASSERT_TRUE(late.send(head("GET", "/", "X-Slow: 1\r\n")));
  // The door stays shut: the response comes from the deadline, not from the check.
  EXPECT_TRUE(late.read().wire.starts_with("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n"));
  EXPECT_EQ(policy->began(), 1);
  {
    Client gone(server_->port());
    ASSERT_TRUE(gone.send(head("GET", "/", "X-Slow: 1\r\n")));
    std::this_thread::sleep_for(50ms);
  }
  policy->open();
  EXPECT_EQ(first.read().body, welcomeBody);
  std::this_thread::sleep_for(100ms);  // the gone client's turn has come and gone
  EXPECT_EQ(policy->began(), 1);
}

// A client that stops reading its response may be closed to make room, whether the response was made
// at once or a handler still makes it in parts.
TEST_F(LimitsTest, AClientThatDoesNotReadItsResponseMakesRoom) {
  ServerOptions options;
  options.maxConnections = 2;
  start(options);
  for (const char* path : {"/big", "/parts"}) {
    partsMade_ = 0;
    // The last round's connections are closed, but a loaded server may not have seen it yet: at
    // the bound it would count them, and this round's newcomers would make room for them.
    for (int wait = 0; wait < 500 && server_->connections().openConnections() > 0; ++wait)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server_->connections().openConnections(), 0u) << path;
    Client reader(server_->port(), "127.0.0.2");
    Client stalled(AF_INET);
    stalled.setReceiveBuffer(4096);
    ASSERT_TRUE(stalled.bindTo("127.0.0.3"));
    stalled.connect(server_->port());
    ASSERT_TRUE(stalled.send(head("GET", path)));
    if (std::string_view(path) == "/parts") {
      ASSERT_TRUE(waitForStalledParts());
    } else {
      std::this_thread::sleep_for(300ms);  // the socket takes what it can at once
    }
    ASSERT_TRUE(reader.send(head("GET", "/")));  // keeps the reader from being the oldest idle one
    EXPECT_EQ(reader.read().body, welcomeBody) << path;
    Client collector(server_->port(), "127.0.0.4");
    ASSERT_TRUE(collector.send(head("GET", "/")));
    EXPECT_EQ(collector.read().body, welcomeBody) << path;
    // The stalled one was the oldest waiting for its client: it went, cut short.
    EXPECT_FALSE(stalled.read().ok) << path;
  }
}

// One address holds at most half the bound: its newcomer closes its own oldest waiting connection,
// never another address's, and is turned away when none of its own is waiting.
TEST_F(LimitsTest, OneAddressHoldsAtMostHalfTheBound) {
  ServerOptions options;
  options.maxConnections = 4;
  start(options);
  Client other(server_->port(), "127.0.0.3");  // the oldest of all
  std::vector<std::unique_ptr<Client>> same;
  for (int i = 0; i < 3; ++i) same.push_back(std::make_unique<Client>(server_->port(), "127.0.0.2"));
  ASSERT_TRUE(same[2]->send(head("GET", "/")));
  EXPECT_EQ(same[2]->read().body, welcomeBody);
  EXPECT_TRUE(same[0]->endedByServer());
  EXPECT_TRUE(other.openAndQuiet());
  // Both of the address's connections busy: its next one is turned away, though the bound has room.
  ASSERT_TRUE(same[1]->send(head("GET", "/block")));
  ASSERT_TRUE(same[2]->send(head("GET", "/block")));
  ASSERT_TRUE(gate_.waitForWaiting(2));
  Client turnedAway(server_->port(), "127.0.0.2");
  EXPECT_TRUE(turnedAway.endedByServer());
  Client elsewhere(server_->port(), "127.0.0.4");
  ASSERT_TRUE(elsewhere.send(head("GET", "/")));
  EXPECT_EQ(elsewhere.read().body, welcomeBody);
  EXPECT_TRUE(other.openAndQuiet());
  gate_.release();
  EXPECT_EQ(same[1]->read().body, "passed\n");
}

// Unfinished heads share one memory budget: a head that would pass it is refused, and the oldest
// other unfinished heads' connections close, so that the heads after it find room.
TEST_F(LimitsTest, UnfinishedHeadsShareOneMemoryBudget) {
  ServerOptions options;
  options.headMemoryBudget = 512 << 10;
  start(options);
  // Field lines of 8 KiB each, far within the limits of one line and of a head.
  const auto unfinished = [](std::size_t bytes) {
    std::string text = "GET / HTTP/1.1\r\nHost: test\r\n";
    for (int i = 0; text.size() < bytes; ++i)
      text += "X-Fill-" + std::to_string(i) + ": " + std::string(8 << 10, 'f') + "\r\n";
    return text;
  };
  const std::string refused = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  {
    Client alone(server_->port());
    ASSERT_TRUE(alone.send(unfinished(600 << 10)));  // a head may hold 1 MiB
    EXPECT_TRUE(alone.read().wire.starts_with(refused));
  }
  // A buffer fills its free 4 KiB, then doubles: 8 KiB, 16 KiB and on.
  Client older(server_->port(), "127.0.0.2");
  ASSERT_TRUE(older.send(unfinished(200 << 10)));  // its buffer grows to 256 KiB
  std::this_thread::sleep_for(300ms);
  Client newer(server_->port(), "127.0.0.3");
  ASSERT_TRUE(newer.send(unfinished(300 << 10)));  // growing to 512 KiB would pass the budget
  EXPECT_TRUE(newer.read().wire.starts_with(refused));
  EXPECT_TRUE(older.endedByServer());  // closed without a response to make room
  // Their memory back, the same head finds room.
  bool responded = false;
  for (int attempt = 0; attempt < 50 && !responded; ++attempt) {
    Client later(server_->port(), "127.0.0.4");
    responded = later.send(unfinished(300 << 10) + "\r\n") && later.read().body == welcomeBody;
    if (!responded) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(responded);
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

// A head that fits in the first 4 KiB is never charged against the budget, whatever pieces it comes
// in: it is served while an unfinished head holds the budget, and that head is left alone.
TEST_F(LimitsTest, AHeadUnderFourKiBFitsWhateverTheBudgetHolds) {
  ServerOptions options;
  options.headMemoryBudget = 8 << 10;
  start(options);
  Client filler(server_->port(), "127.0.0.2");
  ASSERT_TRUE(filler.send("GET / HTTP/1.1\r\nHost: test\r\nX-Fill: " + std::string(5000, 'f')));
  std::this_thread::sleep_for(200ms);  // its buffer has grown past the free 4 KiB
  std::string probe = "GET / HTTP/1.1\r\nHost: test\r\nX-Pad: ";
  probe += std::string(4000 - probe.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(probe.size(), 4000u);
  for (const std::size_t piece : {std::size_t(500), std::size_t(1000), probe.size()}) {
    Client client(server_->port(), "127.0.0.3");
    for (std::size_t at = 0; at < probe.size(); at += piece) {
      ASSERT_TRUE(client.send(std::string_view(probe).substr(at, piece))) << piece;
      std::this_thread::sleep_for(40ms);  // each piece read by itself
    }
    EXPECT_EQ(client.read().body, welcomeBody) << "in pieces of " << piece;
  }
  EXPECT_TRUE(filler.openAndQuiet());
}

// One address's flood of password checks fills the waiting places; a check from another address
// still finds one (the flood's newest gives its place up and is told to come back at once), and is run.
TEST_F(LimitsTest, AnotherAddressFindsAPlaceInASignInQueueOneAddressFilled) {
  auto policy = std::make_shared<DoorCheckPolicy>();
  ServerOptions options;
  options.readHeaderTimeout = 10s;
  options.signInThreads = 1;
  start(options, policy);
  const auto flood = fillSignInQueue(*policy, "127.0.0.2");
  ASSERT_EQ(flood.size(), 5u);
  Client collector(server_->port(), "127.0.0.3");
  ASSERT_TRUE(collector.send(head("GET", "/", "X-Slow: 1\r\n")));
  // One of the waiting four (whichever the server queued last) is told at once, while the door is
  // still shut.
  Client* toldToRetry = nullptr;
  for (int round = 0; round < 500 && toldToRetry == nullptr; ++round) {
    for (std::size_t i = 1; i < flood.size() && toldToRetry == nullptr; ++i) {
      if (!flood[i]->openAndQuiet()) toldToRetry = flood[i].get();
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(toldToRetry, nullptr);
  EXPECT_TRUE(toldToRetry->read().wire.starts_with("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n"));
  EXPECT_EQ(policy->began(), 1);
  policy->open();
  EXPECT_EQ(collector.read().body, welcomeBody);
  for (const auto& client : flood) {
    if (client.get() != toldToRetry) {
      EXPECT_EQ(client->read().body, welcomeBody);
    }
  }
  EXPECT_EQ(policy->began(), 5);
}

// Two addresses open silent connections as fast as they can, each within its share, keeping the
// bound full: a collector's response that it takes slowly is never cut, nor is its kept-alive
// connection closed, since connections that never carried a request make room first.
TEST_F(LimitsTest, SilentConnectionsMakeRoomBeforeACollectorTakingItsResponse) {
  ServerOptions options;
  options.maxConnections = 8;
  start(options);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread attacker([&] {
    std::vector<std::unique_ptr<Client>> held;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; !stop && std::chrono::steady_clock::now() < until; ++i) {
      held.push_back(std::make_unique<Client>(server_->port(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
      ++opened;
      if (held.size() > 8) held.erase(held.begin());  // four of each address
      std::this_thread::sleep_for(2ms);
    }
  });
  Client collector(AF_INET);
  collector.setReceiveBuffer(32 << 10);
  ASSERT_TRUE(collector.bindTo("127.0.0.1"));
  collector.connect(server_->port());
  collector.paceReads(4ms);
  ASSERT_TRUE(collector.send(head("GET", "/parts")));
  const Response parts = collector.read();
  EXPECT_TRUE(parts.ok);
  EXPECT_EQ(parts.body.size(), std::size_t(8) << 20);
  std::this_thread::sleep_for(500ms);  // idle, kept alive, while the flood goes on
  ASSERT_TRUE(collector.send(head("GET", "/")));
  EXPECT_EQ(collector.read().body, welcomeBody);
  stop = true;
  attacker.join();
  EXPECT_GT(opened, 100);  // the flood did go on meanwhile
}

// A flood of broken handshakes: the first is told at once, then at most one line a second, each
// with how many it stands for; none goes untold.
TEST_F(LimitsTest, AFloodOfBrokenHandshakesLogsALineASecond) {
  const Identity identity = newIdentity("server");
  ServerOptions options;
  start(options, std::make_shared<SlowCheckPolicy>(serverContext(identity)));
  const std::string noHello("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9);
  int sent = 0;
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until && sent < 20000) {
    Client client(server_->port());
    ASSERT_TRUE(client.send(noHello));
    EXPECT_FALSE(client.read().ok);  // the server has given up on it
    ++sent;
  }
  std::this_thread::sleep_for(1500ms);  // the last second's line
  const std::vector<std::string> lines = logged();
  const auto at = loggedAt();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 4u);  // 2.5 s of flood and the line after it
  const std::regex line(
      "http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: [^\n]+?"
      "( \\(and ([0-9]+) more in the last second\\))?");
  int told = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[i], parts, line)) << lines[i];
    told += 1 + (parts[2].matched ? std::stoi(parts[2]) : 0);
    if (i > 0) {
      EXPECT_GE(at[i] - at[i - 1], 990ms) << i;
    }
  }
  EXPECT_EQ(told, sent);
}

// The longest durations the command line takes mean a very long time, not a time already past.
TEST_F(LimitsTest, TheLongestTimeoutsServeRequests) {
  ServerOptions options;
  options.readHeaderTimeout = std::chrono::nanoseconds::max();
  options.idleTimeout = std::chrono::nanoseconds::max();
  start(options);
  Client client(server_->port());
  ASSERT_TRUE(client.send(head("GET", "/")));
  EXPECT_EQ(client.read().body, welcomeBody);
  std::this_thread::sleep_for(50ms);  // idle between requests
  ASSERT_TRUE(client.send(head("POST", "/", "Content-Length: 4\r\n") + "ab"));
  std::this_thread::sleep_for(50ms);  // a body in two parts
  ASSERT_TRUE(client.send("cd"));
  EXPECT_EQ(client.read().body, welcomeBody);
}

}  // namespace
}  // namespace quenlor::http
