#pragma once
// The text of the exporter's own metric families, from figures gathered elsewhere: what a
// successful scrape appends after its queue lines when the operator asks for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter_metrics/process_figures.hpp"

namespace quenlor::exporter_metrics {

// How a scrape of /metrics ended; each is one value of the scrapes counter's result label, the
// enumerator's name.
enum class ScrapeResult : std::size_t {
  ok,         // 200
  broker,     // 502: the broker could not be asked, or did not respond with a listing
  timeout,    // 504: the collector's deadline ran out
  refused,    // 503: too many scrapes in flight
  logger,     // 503: no system logger could be reached
  abandoned,  // no response: the client went away first
};
inline constexpr std::size_t scrapeResultCount = 6;

// Whether the last read of one node's Prometheus endpoint succeeded.
struct EndpointFigure {
  std::string url;  // password masked
  bool read = false;
};

// Every figure the families show, read at one moment.
struct ExporterFigures {
  std::string_view version;   // "1.0"
  std::string_view revision;  // a git commit, or "unknown"; letters, digits and ._+- only
  std::array<std::uint64_t, scrapeResultCount> scrapes{};  // indexed by ScrapeResult
  std::uint64_t brokerRequests = 0;
  std::uint64_t brokerFailovers = 0;
  std::uint64_t queuesUncounted = 0;      // of the last scrape that read a listing
  std::vector<EndpointFigure> endpoints;  // those read at least once; none: the family is left out
  double lastScrapeSeconds = 0;
  std::uint64_t logLinesDropped = 0;
  std::uint64_t connectionsOpen = 0;
  std::uint64_t connectionsEvicted = 0;
  std::optional<ProcessFigures> process;  // none: /proc could not be read, and the family is left out
};

// The families in the text exposition format, each with its HELP and TYPE lines, every line ended
// by a line feed. First comes a HELP line for the queue metric, whose lines the scrape has just
// written: the format allows it after them, and with it the whole response is lint-clean.
std::string formatExporterFamilies(const ExporterFigures& figures);

}  // namespace quenlor::exporter_metrics
