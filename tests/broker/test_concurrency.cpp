// Many fetches at once from several threads through one client.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "broker/queue_query.hpp"
#include "fake_broker.hpp"

namespace quenlor::broker {
namespace {

using testing::CannedAnswer;
using testing::FakeBroker;
using testing::RecordedRequest;

TEST(FetchConcurrency, ServesManyFetchesAtOnceEachWithItsOwnAnswer) {
  // Each answer echoes its request's name, so a body handed to the wrong fetch shows.
  FakeBroker broker([](const RecordedRequest& request) {
    return CannedAnswer{.body = request.target.substr(request.target.find("name=") + 5)};
  });
  BrokerClient client;
  constexpr int threads = 8;
  constexpr int fetchesPerThread = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < fetchesPerThread; ++i) {
        const std::string consumer = "q" + std::to_string(t) + "_" + std::to_string(i);
        auto fetched = client.fetchQueueListing(makeUri(broker.url(), consumer), "u", "p");
        if (!fetched || fetched->status != 200 || fetched->body != consumer) ++wrong;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(broker.requests().size(), static_cast<std::size_t>(threads * fetchesPerThread));
  // Pooled handles keep their connections: never more connections than fetches running at once.
  EXPECT_LE(broker.connections(), threads);
}

}  // namespace
}  // namespace quenlor::broker
