// Many fetches at once from several loops (a thread each) through one client, the one pool of
// connections those loops share, and cancellation racing responses.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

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

// A server of the test's own on a loop of its own: it reads one byte from each connection it
// accepts and sends it back. A descriptor whose wait another loop took out of the kernel's set
// would never be answered.
class EchoOnce {
 public:
  EchoOnce() : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { context_.run(); });
  }
  ~EchoOnce() {
    boost::asio::post(context_, [this] { acceptor_.close(); });
    context_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept(
        [this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket accepted) {
          if (ec) return;
          auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(accepted));
          auto byte = std::make_shared<char>();
          socket->async_read_some(boost::asio::buffer(byte.get(), 1),
                                  [socket, byte](const boost::system::error_code& read, std::size_t) {
                                    if (read) return;
                                    boost::asio::async_write(
                                        *socket, boost::asio::buffer(byte.get(), 1),
                                        [socket, byte](const boost::system::error_code&, std::size_t) {});
                                  });
          accept();
        });
  }

  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// One exchange with the echo server on a blocking socket; false when no answer came within 2 s.
bool answered(unsigned short port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 'x';
  if (boost::asio::write(socket, boost::asio::buffer(&byte, 1), ec) != 1) return false;
  return ::recv(socket.native_handle(), &byte, 1, 0) == 1;
}

// Transfers stopped in every phase (cancelled, or at their deadline) close their descriptors
// while another loop accepts sockets that may get the same numbers: the broker loops never touch
// a number once its socket has closed, so every accepted socket keeps its wait. Under
// ThreadSanitizer, a deregistration racing the accept on one number is reported.
TEST(FetchConcurrency, StoppedTransfersLeaveOtherLoopsDescriptorsAlone) {
  std::atomic<int> asked{0};
  FakeBroker broker([&](const RecordedRequest&) {
    switch (asked++ % 3) {
      case 0:
        return CannedResponse{.neverRespond = true};
      case 1:
        return CannedResponse{
            .body = std::string(20'000, 'x'), .announcedLength = 40'000, .stallInBody = true};
      default:
        return CannedResponse{.body = "[]"};
    }
  });
  EchoOnce echo;
  BrokerClient client;
  constexpr int threads = 4;
  constexpr int fetchesPerThread = 40;
  std::atomic<int> unexpected{0}, workersDone{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      testing::FetchLoop loop;
      for (int i = 0; i < fetchesPerThread; ++i) {
        CollectingSink sink;
        const auto start = std::chrono::steady_clock::now();
        const auto after = std::chrono::milliseconds((t * fetchesPerThread + i) % 11 * 3);
        Expected<FetchedListing> fetched = Error{ErrorKind::broker, "not run"};
        if (i % 2 == 0) {
          fetched = loop.fetch(client, makeUri(broker.url(), "q"), "u", "p", sink,
                               [&] { return std::chrono::steady_clock::now() - start >= after; });
        } else {
          const FetchDeadline deadline{start + after + std::chrono::milliseconds(1),
                                       "the collector's 1s ran out"};
          fetched = loop.fetch(client, makeUri(broker.url(), "q"), "u", "p", sink, {}, &deadline);
        }
        if (!fetched && fetched.error().kind != ErrorKind::cancelled &&
            fetched.error().kind != ErrorKind::timedOut)
          ++unexpected;
      }
      ++workersDone;
    });
  }
  int unanswered = 0, probes = 0;
  // Probes for as long as the fetches go on (bounded).
  for (; probes < 5000 && (probes < 200 || workersDone < threads); ++probes) {
    if (!answered(echo.port())) ++unanswered;
  }
  for (auto& worker : workers) worker.join();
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
