#pragma once
// The exporter's own metrics: the counters every scrape adds to, wherever its loop runs, and the
// text of all the families at one moment (counters, the log's drops, the listener's connections,
// the process). One object for the process, made in main and shared by every copy of the scrape
// handler; counting is a relaxed atomic add, so it costs a scrape next to nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter_metrics/exporter_families.hpp"
#include "exporter_metrics/process_figures.hpp"
#include "http/connection_registry.hpp"

namespace quenlor::exporter_metrics {

class ExporterMetrics {
 public:
  // A read of the process figures costs about 20 µs of system calls, against some 300 µs for a
  // whole scrape: a flood of scrapes shares one read a second, while a collector that scrapes
  // every few seconds always gets a fresh one.
  static constexpr std::chrono::milliseconds processFiguresAge{1000};

  // `version` and `revision` are what build_info names; both must outlive the object. The process
  // figures are read again once they are `processAge` old.
  ExporterMetrics(std::string_view version, std::string_view revision,
                  std::chrono::milliseconds processAge = processFiguresAge);
  ExporterMetrics(const ExporterMetrics&) = delete;
  ExporterMetrics& operator=(const ExporterMetrics&) = delete;

  // A scrape ended this way; `took` (from its request to its end) becomes the last scrape's
  // duration when given. A refused scrape gives none: it never ran.
  void countScrape(ScrapeResult result, std::optional<std::chrono::nanoseconds> took);
  // Where a scrape counts each request it sends the broker.
  std::atomic<std::uint64_t>& brokerRequests() { return brokerRequests_; }
  // Where a scrape counts each fail-over to another address.
  std::atomic<std::uint64_t>& brokerFailovers() { return brokerFailovers_; }
  // The queues a listing left without a count, as the last scrape that read one found them.
  void noteUncounted(std::size_t queues) { queuesUncounted_.store(queues, std::memory_order_relaxed); }

  // The nodes' Prometheus endpoints whose reads the families show, their passwords masked, in the
  // order of -broker.metrics-url; before any loop runs.
  void expectEndpoints(std::vector<std::string> urls);
  // Endpoint `index`'s last read: read, or failed.
  void noteEndpoint(std::size_t index, bool read);

  // The listener whose connections the families show, once it exists (it is made after the
  // handler); until then they show none. The registry must outlive every later scrape.
  void watchConnections(const http::ConnectionRegistry& registry);

  // Every family's text, with the figures as they are now (the process figures at most the age
  // given at construction).
  std::string familiesText() const;

 private:
  std::optional<ProcessFigures> processFigures() const;

  const std::string_view version_;
  const std::string_view revision_;
  const ProcessReader process_;
  const std::chrono::milliseconds processAge_;
  mutable std::mutex processLock_;  // over the two below
  mutable std::optional<std::chrono::steady_clock::time_point> processReadAt_;
  mutable std::optional<ProcessFigures> processFigures_;
  std::array<std::atomic<std::uint64_t>, scrapeResultCount> scrapes_{};
  std::atomic<std::uint64_t> brokerRequests_{0};
  std::atomic<std::uint64_t> brokerFailovers_{0};
  std::atomic<std::uint64_t> queuesUncounted_{0};
  std::vector<std::string> endpointUrls_;
  // Per endpoint: -1 not read yet, 0 failed, 1 read.
  std::unique_ptr<std::atomic<int>[]> endpointStates_;
  std::atomic<std::int64_t> lastScrapeNanoseconds_{0};
  std::atomic<const http::ConnectionRegistry*> connections_{nullptr};
};

}  // namespace quenlor::exporter_metrics
