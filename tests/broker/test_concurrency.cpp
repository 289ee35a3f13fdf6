// Many fetches at once from several loops (a thread each) through one client, the one pool of
// connections those loops share, and cancellation racing responses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "broker/queue_query.hpp"
#include "fake_broker.hpp"
#include "support/fetch_loop.hpp"

namespace quenlor::broker {
namespace {

using testing::CannedResponse;
using testing::FakeBroker;
using testing::RecordedRequest;

struct CollectingSink : BodySink {
  std::string body;
  Expected<void> consume(std::string_view piece) override {
    body += piece;
    return {};
  }
};

TEST(FetchConcurrency, ServesManyFetchesAtOnceEachWithItsOwnResponse) {
  // Each response echoes its request's name, so a body handed to the wrong fetch shows.
  FakeBroker broker([](const RecordedRequest& request) {
    return CannedResponse{.body = request.target.substr(request.target.find("name=") + 5)};
  });
  BrokerClient client;
  constexpr int threads = 8;
  constexpr int fetchesPerThread = 25;
  std::atomic<int> wrong{0};
  // The loops last as a server's do: a loop that ended would take the connections it holds along.
  std::vector<std::unique_ptr<testing::FetchLoop>> loops;
  for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<testing::FetchLoop>());
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      testing::FetchLoop& loop = *loops[t];
      for (int i = 0; i < fetchesPerThread; ++i) {
        const std::string consumer = "q" + std::to_string(t) + "_" + std::to_string(i);
        CollectingSink sink;
        auto fetched = loop.fetch(client, makeUri(broker.url(), consumer), "u", "p", sink);
        if (!fetched || fetched->status != 200 || sink.body != consumer) ++wrong;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(broker.requests().size(), static_cast<std::size_t>(threads * fetchesPerThread));
  // Each loop keeps its connection: never more connections than fetches running at once.
  EXPECT_LE(broker.connections(), threads);
}

// Fetches one after another, each from another loop, as scrapes on fresh client connections land
// on whichever loop accepted them.
TEST(ConnectionPool, FetchesOneAfterAnotherFromDifferentLoopsUseOneConnection) {
  FakeBroker broker([](const RecordedRequest&) { return CannedResponse{.body = "[]"}; });
  BrokerClient client;
  std::vector<std::unique_ptr<testing::FetchLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<testing::FetchLoop>());
  for (int round = 0; round < 2; ++round) {
    for (auto& loop : loops) {
      CollectingSink sink;
      auto fetched = loop->fetch(client, makeUri(broker.url(), "q"), "u", "p", sink);
      ASSERT_TRUE(fetched) << fetched.error().message;
      EXPECT_EQ(sink.body, "[]");
    }
  }
  EXPECT_EQ(broker.requests().size(), 8u);
  EXPECT_EQ(broker.connections(), 1);
}

// A burst runs in parallel, a connection a fetch; once it is over the loops close what the process
// keeps beyond its idle number, within seconds, and the connections kept serve the next fetches.
TEST(ConnectionPool, KeepsAtMostItsIdleNumberSecondsAfterABurst) {
  constexpr int loopCount = 8;
  constexpr int fetchesPerLoop = 3;
  constexpr int burst = loopCount * fetchesPerLoop;
  std::atomic<int> inFlight{0}, mostInFlight{0};
  FakeBroker broker([&](const RecordedRequest&) {
    const int now = ++inFlight;
    for (int seen = mostInFlight; now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the burst's fetches overlap
    --inFlight;
    return CannedResponse{.body = "[]"};
  });
  BrokerClient client(TransportLimits{.keptIdle = 4});
  std::vector<std::unique_ptr<testing::FetchLoop>> loops;
  for (int i = 0; i < loopCount; ++i) loops.push_back(std::make_unique<testing::FetchLoop>());
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < burst; ++c) {
    clients.emplace_back([&, c] {
      CollectingSink sink;
      auto fetched = loops[c % loopCount]->fetch(client, makeUri(broker.url(), "q"), "u", "p", sink);
      if (!fetched || sink.body != "[]") ++wrong;
    });
  }
  for (auto& waiting : clients) waiting.join();
  ASSERT_EQ(wrong.load(), 0);
  EXPECT_EQ(mostInFlight.load(), burst);
  ASSERT_EQ(broker.connections(), burst);
  // Each loop holds three: the loops close all theirs in turn until at most four are left.
  EXPECT_TRUE(broker.waitForClientCloses(burst - 4, std::chrono::seconds(10))) << broker.clientCloses();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int kept = burst - broker.clientCloses();
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 4);
  for (auto& loop : loops) {
    CollectingSink sink;
    ASSERT_TRUE(loop->fetch(client, makeUri(broker.url(), "q"), "u", "p", sink));
  }
  EXPECT_EQ(broker.connections(), burst);
}

// A server of the test's own that accepts on a thread of its own and hands each socket to one
// of the fetch loops, as the service's listener does: the accepting thread registers it with that
// loop's reactor, and the loop reads one byte from it and sends it back. A socket whose
// registration the loop's broker side took out of the kernel's set is never answered.
class EchoOnce {
 public:
  EchoOnce(boost::asio::ip::tcp::acceptor listening, std::vector<boost::asio::io_context*> loops)
      : loops_(std::move(loops)), acceptor_(context_) {
    const auto protocol = listening.local_endpoint().protocol();
    acceptor_.assign(protocol, listening.release());
    accept();
    thread_ = std::thread([this] { context_.run(); });
  }
  ~EchoOnce() {
    boost::asio::post(context_, [this] { acceptor_.close(); });
    thread_.join();
  }

 private:
  void accept() {
    boost::asio::io_context& loop = *loops_[next_++ % loops_.size()];
    acceptor_.async_accept(
        loop, [this, &loop](const boost::system::error_code& ec, boost::asio::ip::tcp::socket accepted) {
          if (ec) return;
          auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(accepted));
          boost::asio::post(loop, [socket] {
            auto byte = std::make_shared<char>();
            socket->async_read_some(boost::asio::buffer(byte.get(), 1),
                                    [socket, byte](const boost::system::error_code& read, std::size_t) {
                                      if (read) return;
                                      boost::asio::async_write(
                                          *socket, boost::asio::buffer(byte.get(), 1),
                                          [socket, byte](const boost::system::error_code&, std::size_t) {});
                                    });
          });
          accept();
        });
  }

  std::vector<boost::asio::io_context*> loops_;
  std::size_t next_ = 0;
  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A process of the test's own that probes the echo server until told to stop (at most 20,000
// probes or 60 s): each probe connects, sends a byte and waits 2 s for it back. Its own sockets
// live in its own descriptor table, so the numbers the test's process frees go to the sockets the
// listener accepts. Made before the test starts any thread; only system calls run in it.
class Prober {
 public:
  explicit Prober(unsigned short port) {
    if (::pipe(stop_) != 0 || ::pipe(result_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(stop_[1]);
      ::close(result_[0]);
      int counts[2] = {0, 0};  // probes, unanswered
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (; counts[0] < 20'000 && std::chrono::steady_clock::now() < until; ++counts[0]) {
        pollfd stop{.fd = stop_[0], .events = POLLIN, .revents = 0};
        if (::poll(&stop, 1, 0) > 0) break;
        if (!answered(port)) ++counts[1];
      }
      static_cast<void>(::write(result_[1], counts, sizeof counts));
      ::_exit(0);
    }
    ::close(stop_[0]);
    ::close(result_[1]);
  }
  ~Prober() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  // Stops the probing; the probes made and those left unanswered.
  std::pair<int, int> stop() {
    ::close(std::exchange(stop_[1], -1));
    int counts[2] = {-1, -1};
    if (::read(result_[0], counts, sizeof counts) != sizeof counts) return {-1, -1};
    ::close(result_[0]);
    return {counts[0], counts[1]};
  }

 private:
  static bool answered(unsigned short port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{
        .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    const timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 'x';
    const bool ok = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(socket, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(socket, &byte, 1, 0) == 1;
    ::close(socket);
    return ok;
  }

  int stop_[2] = {-1, -1};
  int result_[2] = {-1, -1};
  pid_t child_ = -1;
};

// libcurl closes a socket it gives up while connecting (refused here) itself, then stops waiting
// on it; transfers cancelled or out of time close theirs too. Meanwhile the listener hands those
// loops sockets that take the freed numbers: every one keeps its wait and is answered. Under
// ThreadSanitizer, a loop acting on a number another thread has just been given is reported.
TEST(FetchConcurrency, SocketsLibcurlClosesLeaveTheLoopsOtherSocketsAlone) {
  boost::asio::io_context listening;
  boost::asio::ip::tcp::acceptor acceptor(listening, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Prober prober(acceptor.local_endpoint().port());
  FakeBroker broker([](const RecordedRequest&) { return CannedResponse{.neverRespond = true}; });
  const testing::ClosedPort closed;  // bound and not listening for the whole test: no one else takes it
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api";
  BrokerClient client;
  constexpr int threads = 4;
  std::vector<std::unique_ptr<testing::FetchLoop>> loops;
  std::vector<boost::asio::io_context*> contexts;
  for (int t = 0; t < threads; ++t) {
    loops.push_back(std::make_unique<testing::FetchLoop>());
    contexts.push_back(&loops.back()->context());
  }
  EchoOnce echo(std::move(acceptor), contexts);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      testing::FetchLoop& loop = *loops[t];
      for (int i = 0; i < 1500; ++i) {
        CollectingSink sink;
        // Mostly refused at once; now and then cancelled or out of time while the broker is silent.
        const auto start = std::chrono::steady_clock::now();
        const FetchDeadline deadline{start + std::chrono::milliseconds(1 + i % 5),
                                     "the collector's 1s ran out"};
        Expected<FetchedListing> fetched = Error{ErrorKind::broker, "not run"};
        if (i % 50 == 0) {
          fetched = loop.fetch(client, broker.url() + "/api", "u", "p", sink, [] { return true; });
        } else if (i % 50 == 25) {
          fetched = loop.fetch(client, broker.url() + "/api", "u", "p", sink, {}, &deadline);
        } else {
          fetched = loop.fetch(client, refused, "u", "p", sink);
        }
        if (fetched) ++unexpected;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const auto [probes, unanswered] = prober.stop();
  EXPECT_GT(probes, 0);
  EXPECT_EQ(unanswered, 0) << "of " << probes << " probes";
  EXPECT_EQ(unexpected.load(), 0);
}

TEST(FetchConcurrency, CancellationRacingTheResponseEndsOneWayOrTheOther) {
  // The broker responds after a pause that varies, so a client leaving at a varying moment meets
  // the fetch in every phase: waiting, reading, done.
  const std::string body(200'000, 'x');
  std::atomic<int> responded{0};
  FakeBroker broker([&](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(responded++ % 7 * 20));
    return CannedResponse{.body = body};
  });
  BrokerClient client;
  constexpr int threads = 4;
  constexpr int fetchesPerThread = 12;
  std::atomic<int> wrong{0}, cancelled{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      testing::FetchLoop loop;
      for (int i = 0; i < fetchesPerThread; ++i) {
        std::atomic<bool> gone{false};
        std::thread leaving([&gone, delay = (t * fetchesPerThread + i) % 9 * 15] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          gone = true;
        });
        CollectingSink sink;
        auto fetched =
            loop.fetch(client, makeUri(broker.url(), "q"), "u", "p", sink, [&gone] { return gone.load(); });
        leaving.join();
        if (fetched) {
          if (fetched->status != 200 || sink.body != body) ++wrong;
        } else if (fetched.error().kind == ErrorKind::cancelled) {
          ++cancelled;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
  // Whatever the race left behind, the client serves the next fetch.
  testing::FetchLoop loop;
  CollectingSink sink;
  auto fetched = loop.fetch(client, makeUri(broker.url(), "q"), "u", "p", sink);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(sink.body, body);
  std::printf("%d of %d fetches were cancelled\n", cancelled.load(), threads * fetchesPerThread);
}

}  // namespace
}  // namespace quenlor::broker
