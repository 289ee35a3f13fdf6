// Many fetches at once from several loops (a thread each) through one client, and cancellation
// racing responses.

#include <gtest/gtest.h>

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
