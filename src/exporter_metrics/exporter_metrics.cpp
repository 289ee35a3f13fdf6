#include "exporter_metrics/exporter_metrics.hpp"

#include "log/process_log.hpp"

namespace quenlor::exporter_metrics {

ExporterMetrics::ExporterMetrics(std::string_view version, std::string_view revision)
    : version_(version), revision_(revision) {}

void ExporterMetrics::countScrape(ScrapeResult result, std::optional<std::chrono::nanoseconds> took) {
  scrapes_[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  if (took) lastScrapeNanoseconds_.store(took->count(), std::memory_order_relaxed);
}

void ExporterMetrics::watchConnections(const http::ConnectionRegistry& registry) {
  connections_.store(&registry, std::memory_order_release);
}

std::string ExporterMetrics::familiesText() const {
  ExporterFigures figures;
  figures.version = version_;
  figures.revision = revision_;
  for (std::size_t i = 0; i < scrapeResultCount; ++i)
    figures.scrapes[i] = scrapes_[i].load(std::memory_order_relaxed);
  figures.brokerRequests = brokerRequests_.load(std::memory_order_relaxed);
  figures.lastScrapeSeconds =
      static_cast<double>(lastScrapeNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  figures.logLinesDropped = log::ProcessLog::instance().droppedLines();
  if (const auto* registry = connections_.load(std::memory_order_acquire)) {
    figures.connectionsOpen = registry->openConnections();
    figures.connectionsEvicted = registry->evictedConnections();
  }
  figures.process = process_.read();
  return formatExporterFamilies(figures);
}

}  // namespace quenlor::exporter_metrics
