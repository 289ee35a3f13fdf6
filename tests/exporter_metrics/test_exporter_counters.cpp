// The counters every scrape adds to, as the families show them: each result on its own line, the
// last duration, the broker's requests, the listener's connections, and threads that count at once.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exporter_metrics/exporter_metrics.hpp"

namespace quenlor::exporter_metrics {
namespace {

using std::chrono::milliseconds;

// The value of the one sample named exactly `series` (name and labels), as text; empty when absent.
std::string sampleOf(const std::string& text, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return {};
  const std::size_t start = at + head.size();
  return text.substr(start, text.find('\n', start) - start);
}

std::string scrapes(const std::string& text, const std::string& result) {
  return sampleOf(text, "quenlor_exporter_scrapes_total{result=\"" + result + "\"}");
}

TEST(ExporterCounters, EachResultCountsOnItsOwnLine) {
  ExporterMetrics metrics("1.0", "abc");
  const std::string fresh = metrics.familiesText();
  for (const char* result : {"ok", "broker", "timeout", "refused", "logger", "abandoned"})
    EXPECT_EQ(scrapes(fresh, result), "0") << result;
  EXPECT_EQ(sampleOf(fresh, "quenlor_exporter_last_scrape_duration_seconds"), "0");
  EXPECT_EQ(sampleOf(fresh, "quenlor_exporter_build_info{version=\"1.0\",revision=\"abc\"}"), "1");

  metrics.countScrape(ScrapeResult::ok, milliseconds(5));
  metrics.countScrape(ScrapeResult::ok, milliseconds(6));
  metrics.countScrape(ScrapeResult::broker, milliseconds(7));
  metrics.countScrape(ScrapeResult::timeout, milliseconds(1500));
  metrics.countScrape(ScrapeResult::logger, milliseconds(1));
  metrics.countScrape(ScrapeResult::logger, milliseconds(1));
  metrics.countScrape(ScrapeResult::logger, milliseconds(2));
  metrics.countScrape(ScrapeResult::abandoned, milliseconds(250));
  // A refusal leaves the last duration as the last scrape that ran made it.
  metrics.countScrape(ScrapeResult::refused, std::nullopt);
  const std::string text = metrics.familiesText();
  const std::pair<const char*, const char*> expected[] = {
      {"ok", "2"}, {"broker", "1"}, {"timeout", "1"}, {"refused", "1"}, {"logger", "3"}, {"abandoned", "1"}};
  for (const auto& [result, count] : expected) EXPECT_EQ(scrapes(text, result), count) << result;
  EXPECT_EQ(sampleOf(text, "quenlor_exporter_last_scrape_duration_seconds"), "0.25");
}

TEST(ExporterCounters, BrokerRequestsAndConnectionsShowAsCounted) {
  ExporterMetrics metrics("1.0", "abc");
  metrics.brokerRequests().fetch_add(3);
  // Each connection from an address of its own, so the bound alone decides who makes room.
  http::ConnectionRegistry registry({.maxConnections = 2}, {});
  const auto from = [](std::uint8_t last) {
    http::ClientAddress address;
    address.bytes[15] = last;
    return address;
  };
  // Before the listener is known, no connection is shown.
  const auto first = registry.enroll({}, from(1));
  ASSERT_TRUE(first.handle);
  EXPECT_EQ(sampleOf(metrics.familiesText(), "quenlor_exporter_connections"), "0");
  metrics.watchConnections(registry);
  const auto second = registry.enroll({}, from(2));
  ASSERT_TRUE(second.handle);
  std::string text = metrics.familiesText();
  EXPECT_EQ(sampleOf(text, "quenlor_exporter_broker_requests_total"), "3");
  EXPECT_EQ(sampleOf(text, "quenlor_exporter_connections"), "2");
  EXPECT_EQ(sampleOf(text, "quenlor_exporter_connections_evicted_total"), "0");
  registry.remove(*first.handle);
  EXPECT_EQ(sampleOf(metrics.familiesText(), "quenlor_exporter_connections"), "1");
  // At the bound, a connection already gone when its turn to make room comes is not counted as
  // evicted: the newcomer finds no one to close.
  const auto third = registry.enroll({}, from(3));
  ASSERT_TRUE(third.handle);
  const auto fourth = registry.enroll({}, from(4));
  EXPECT_EQ(fourth.evicted, nullptr);
  text = metrics.familiesText();
  EXPECT_EQ(sampleOf(text, "quenlor_exporter_connections_evicted_total"), "0");
  registry.remove(*second.handle);
  registry.remove(*third.handle);
  if (fourth.handle) registry.remove(*fourth.handle);
  EXPECT_EQ(sampleOf(metrics.familiesText(), "quenlor_exporter_connections"), "0");
}

// A flood of scrapes shares one read of the process figures until it is the given age.
TEST(ExporterCounters, ProcessFiguresAreReadAgainOnceTheyAreTheGivenAge) {
  const ExporterMetrics fresh("1.0", "abc", milliseconds(0));
  const ExporterMetrics kept("1.0", "abc", std::chrono::hours(1));
  const std::string freshBefore = sampleOf(fresh.familiesText(), "process_open_fds");
  const std::string keptBefore = sampleOf(kept.familiesText(), "process_open_fds");
  ASSERT_FALSE(freshBefore.empty());
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(sampleOf(fresh.familiesText(), "process_open_fds"), std::to_string(std::stoi(freshBefore) + 2));
  EXPECT_EQ(sampleOf(kept.familiesText(), "process_open_fds"), keptBefore);
  ::close(ends[0]);
  ::close(ends[1]);
}

// One loop per core counts scrapes and reads the families at once: no count is lost.
TEST(ExporterCounters, ThreadsCountingAtOnceLoseNothing) {
  ExporterMetrics metrics("1.0", "abc");
  constexpr int threads = 4;
  constexpr int rounds = 5000;
  std::vector<std::thread> counting;
  for (int t = 0; t < threads; ++t) {
    counting.emplace_back([&metrics, t] {
      for (int i = 0; i < rounds; ++i) {
        metrics.countScrape(t % 2 == 0 ? ScrapeResult::ok : ScrapeResult::broker, milliseconds(t + 1));
        metrics.brokerRequests().fetch_add(2, std::memory_order_relaxed);
        if (i % 1000 == 0) {
          EXPECT_FALSE(metrics.familiesText().empty());
        }
      }
    });
  }
  for (std::thread& thread : counting) thread.join();
  const std::string text = metrics.familiesText();
  EXPECT_EQ(scrapes(text, "ok"), std::to_string(threads / 2 * rounds));
  EXPECT_EQ(scrapes(text, "broker"), std::to_string(threads / 2 * rounds));
  EXPECT_EQ(sampleOf(text, "quenlor_exporter_broker_requests_total"), std::to_string(threads * rounds * 2));
  const std::string last = sampleOf(text, "quenlor_exporter_last_scrape_duration_seconds");
  EXPECT_TRUE(last == "0.001" || last == "0.002" || last == "0.003" || last == "0.004") << last;
}

}  // namespace
}  // namespace quenlor::exporter_metrics
