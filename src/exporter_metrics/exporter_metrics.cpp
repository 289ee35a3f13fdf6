/*
 * Collects the exporter's running figures in atomics and, on request, copies them into one struct
 * for the formatter. Counting takes no lock; only the process figures sit behind a mutex, as they
 * are cached between reads. The endpoint list must be set before other threads note or format
 * anything, because replacing it is not synchronised.
 */
#include "exporter_metrics/exporter_metrics.hpp"

#include "log/process_log.hpp"

namespace quenlor::exporter_metrics {

ExporterMetrics::ExporterMetrics(std::string_view version, std::string_view revision,
                                 std::chrono::milliseconds processAge)
    : version_(version), revision_(revision), processAge_(processAge) {}

// Without `took` the scrape is still counted, but the last duration keeps its earlier value.
void ExporterMetrics::countScrape(ScrapeResult result, std::optional<std::chrono::nanoseconds> took) {
  scrapes_[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  if (took) lastScrapeNanoseconds_.store(took->count(), std::memory_order_relaxed);
}

void ExporterMetrics::expectEndpoints(std::vector<std::string> urls) {
  endpointStates_ = std::make_unique<std::atomic<int>[]>(urls.size());
  // -1 marks an endpoint not read yet, which familiesText leaves out; 0 is a failed read and 1 a
  // good one.
  for (std::size_t i = 0; i < urls.size(); ++i) endpointStates_[i].store(-1, std::memory_order_relaxed);
  endpointUrls_ = std::move(urls);
}

void ExporterMetrics::noteEndpoint(std::size_t index, bool read) {
  if (index < endpointUrls_.size()) endpointStates_[index].store(read ? 1 : 0, std::memory_order_relaxed);
}

// Only the address is kept, so the registry must outlive every later familiesText call. Until this
// is called, both connection figures show 0.
void ExporterMetrics::watchConnections(const http::ConnectionRegistry& registry) {
  connections_.store(&registry, std::memory_order_release);
}

// Each atomic is loaded on its own, so counts that rise meanwhile may be a scrape apart from each
// other.
std::string ExporterMetrics::familiesText() const {
  ExporterFigures figures;
  figures.version = version_;
  figures.revision = revision_;
  for (std::size_t i = 0; i < scrapeResultCount; ++i)
    figures.scrapes[i] = scrapes_[i].load(std::memory_order_relaxed);
  figures.brokerRequests = brokerRequests_.load(std::memory_order_relaxed);
  figures.brokerFailovers = brokerFailovers_.load(std::memory_order_relaxed);
  figures.queuesUncounted = queuesUncounted_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < endpointUrls_.size(); ++i) {
    const int state = endpointStates_[i].load(std::memory_order_relaxed);
    if (state >= 0) figures.endpoints.push_back({endpointUrls_[i], state == 1});
  }
  figures.lastScrapeSeconds =
      static_cast<double>(lastScrapeNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  figures.logLinesDropped = log::ProcessLog::instance().droppedLines();
  if (const auto* registry = connections_.load(std::memory_order_acquire)) {
    figures.connectionsOpen = registry->openConnections();
    figures.connectionsEvicted = registry->evictedConnections();
  }
  figures.process = processFigures();
  return formatExporterFamilies(figures);
}

std::optional<ProcessFigures> ExporterMetrics::processFigures() const {
  const auto now = std::chrono::steady_clock::now();
  // Held for the read too: loops that come meanwhile wait for it rather than read again.
  std::lock_guard guard(processLock_);
  // The age runs from the last reading, whatever it gave: with an age of 1 s, a call 400 ms later
  // gets the same figures again.
  if (!processReadAt_ || now - *processReadAt_ >= processAge_) {
    processFigures_ = process_.read();
    processReadAt_ = now;
  }
  return processFigures_;
}

}  // namespace quenlor::exporter_metrics
