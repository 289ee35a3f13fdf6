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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

  // Runs `then` on the loop once the door is open, looking every 5 ms for at most 10 s.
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
  bool admitIsSlow(const Request& request) const override { return !request.header("X-Slow").empty(); }
  std::optional<Refusal> admit(const Request& request) const override {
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

class LimitsTest : public ::testing::Test {
 protected:
  void start(ServerOptions options, std::shared_ptr<const ListenerPolicy> policy = nullptr) {
    options.errorLog = [this](const std::string& line) {
      std::lock_guard guard(logLock_);
      logged_.push_back(line);
    };
    RouteTable routes;
    routes.handleSubtree("/", rootHandler);
    routes.handleExactLater("/block", [this](ResponseWriter& out, const Request&,
                                             const boost::asio::any_io_executor& loop, AnswerDone done) {
      gate_.pass(loop, [&out, done = std::move(done)] {
        out.write("passed\n");
        done();
      });
    });
    routes.handleExactLater("/slow", [](ResponseWriter& out, const Request&,
                                        const boost::asio::any_io_executor& loop, AnswerDone done) {
      auto timer = std::make_shared<boost::asio::steady_timer>(loop, 800ms);
      timer->async_wait([timer, &out, done = std::move(done)](const boost::system::error_code&) {
        out.write("slow\n");
        done();
      });
    });
    // Answered later, on the loop: once the test lets it through, at once, or never, by throwing.
    routes.handleExactLater("/later", [this](ResponseWriter& out, const Request&,
                                             const boost::asio::any_io_executor& loop, AnswerDone done) {
      auto timer = std::make_shared<boost::asio::steady_timer>(loop);
      waitForLetThrough(timer, 1000, [&out, done = std::move(done)] {
        out.write("later\n");
        done();
      });
    });
    routes.handleExactLater("/later-now", [](ResponseWriter& out, const Request&,
                                             const boost::asio::any_io_executor&, AnswerDone done) {
      out.write("now\n");
      done();
    });
    routes.handleExactLater("/later-throws",
                            [](ResponseWriter&, const Request&, const boost::asio::any_io_executor&,
                               AnswerDone) { throw std::runtime_error("no answer"); });
    PolicySource source;
    if (policy) source = [policy] { return policy; };
    auto server = Server::listen("127.0.0.1:0", std::move(routes), std::move(source), std::move(options));
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(*server);
    serving_ = std::thread([this] { result_ = server_->serve(); });
  }
  void TearDown() override {
    gate_.release();
    if (!server_) return;
    server_->close();
    serving_.join();
    EXPECT_EQ(result_.message, "http: Server closed");
  }
  // Looks every 10 ms, at most `turns` times, whether the test let the later answers through.
  void waitForLetThrough(std::shared_ptr<boost::asio::steady_timer> timer, int turns,
                         std::function<void()> then) {
    if (letThrough_ || turns == 0) return then();
    timer->expires_after(10ms);
    timer->async_wait([this, timer, turns, then = std::move(then)](const boost::system::error_code&) mutable {
      waitForLetThrough(timer, turns - 1, std::move(then));
    });
  }
  std::vector<std::string> logged() {
    std::lock_guard guard(logLock_);
    return logged_;
  }

  Gate gate_;
  std::atomic<bool> letThrough_{false};
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Error result_{ErrorKind::server, ""};
  std::mutex logLock_;
  std::vector<std::string> logged_;
};

TEST_F(LimitsTest, SilentSlowAndIdleClientsAreClosedWithoutAnAnswer) {
  ServerOptions options;
  options.readHeaderTimeout = 300ms;
  options.idleTimeout = 600ms;
  start(options);
  const struct {
    const char* name;
    std::string first;  // answered before the client falls silent
    std::string then;   // sent, then nothing more
  } cases[] = {
      {"sends nothing", "", ""},
      {"sends half a head", "", "GET / HTTP/1.1\r\nHost: te"},
      {"sends half a body", "", head("POST", "/", "Content-Length: 10\r\n") + "12345"},
      {"stays idle after an answer", head("GET", "/"), ""},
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
  // Pipelined behind a slow answer, a request waits as long as the answer takes.
  ASSERT_TRUE(client.send(head("GET", "/slow") + head("GET", "/")));
  EXPECT_EQ(client.read().body, "slow\n");
  EXPECT_EQ(client.read().body, welcomeBody);
}

// A handler that waits on the loop holds neither the loop nor a thread, and no deadline cuts it.
TEST_F(LimitsTest, AnAnswerMadeLaterLeavesTheLoopFree) {
  ServerOptions options;
  options.ioThreads = 1;
  options.readHeaderTimeout = 100ms;
  options.idleTimeout = 100ms;
  start(options);
  Client waiting(server_->port());
  ASSERT_TRUE(waiting.send(head("GET", "/later") + head("GET", "/")));
  std::this_thread::sleep_for(300ms);  // past every deadline
  // The one loop still serves others: answered while the first answer is still to come.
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
  EXPECT_EQ(logged(), std::vector<std::string>{"http: panic serving connection: no answer"});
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
  // Once their answers are done they wait like any idle connection, and a newcomer gets in; the
  // server may still be finishing them when the clients have read the answers.
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    Client later(server_->port());
    answered = later.send(head("GET", "/")) && later.read().body == welcomeBody;
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
}

// Password checks run a bounded number at once; those that wait past the head's deadline are told
// to come back, and requests that need no check are answered meanwhile.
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
    const Answer answer = client->read();
    if (answer.body == welcomeBody) {
      ++admitted;
    } else {
      EXPECT_TRUE(answer.wire.starts_with("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n"))
          << answer.wire;
      ++toldToRetry;
    }
  }
  EXPECT_EQ(admitted + toldToRetry, flood);
  EXPECT_GT(toldToRetry, 0);
  EXPECT_EQ(policy->checks(), admitted);
  EXPECT_EQ(policy->mostAtOnce(), 1);
}

}  // namespace
}  // namespace quenlor::http
