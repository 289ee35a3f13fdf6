/*
 * Turns one set of already gathered figures into Prometheus exposition text, reading no counter,
 * clock or file itself. A small writer appends to a single string: a head puts down a family's
 * HELP and TYPE lines, and that family's samples must follow before the next head. Families with
 * one unlabelled sample do both in one call, while labelled ones write the head once and then
 * their samples. The endpoint and process families depend on the figures given; the others are
 * written even when their values are 0.
 */
#include "exporter_metrics/exporter_families.hpp"

#include <charconv>

#include "listing/metric_line.hpp"

namespace quenlor::exporter_metrics {

namespace {

// The result label of each ScrapeResult, as the counter's samples carry it.
constexpr std::array<std::string_view, scrapeResultCount> resultSelectors{
    "{result=\"ok\"}",      "{result=\"broker\"}", "{result=\"timeout\"}",
    "{result=\"refused\"}", "{result=\"logger\"}", "{result=\"abandoned\"}"};

// Builds the text a family at a time.
class FamilyText {
 public:
  // Only a reference is kept, so the string must outlive this object; text already in it stays in
  // front.
  explicit FamilyText(std::string& out) : out_(out) {}

  // The help text goes in raw, so it must hold no line feed, which would end the comment line
  // early, and no backslash, which the format reads as an escape.
  void head(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // `labels` is written as it is, braces included: its values need no escaping.
  template <class Number>
  void sample(std::string_view name, std::string_view labels, Number value) {
    out_ += name;
    out_ += labels;
    out_ += ' ';
    // 32 bytes are enough for what is passed here, which is why the error goes unread: the largest
    // 64-bit count has 20 digits, and the shortest form of a double that reads back exactly takes
    // at most 24 characters. to_chars also ignores the locale, so 0.25 never gets a decimal comma.
    char digits[32];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, end);
    out_ += '\n';
  }

  // For a family whose one sample has no labels: a value of 3 ends as the name, a space and 3.
  template <class Number>
  void family(std::string_view name, std::string_view type, std::string_view help, Number value) {
    head(name, type, help);
    sample(name, "", value);
  }

 private:
  std::string& out_;
};

}  // namespace

std::string formatExporterFamilies(const ExporterFigures& figures) {
  std::string out;
  out.reserve(4096);
  // HELP alone, without TYPE: a TYPE line has to stand before the metric's first sample, and the
  // queue lines come earlier in the response.
  out += "# HELP ";
  out += listing::queueConsumersMetric;
  out += " Consumers of each queue whose name matches the filter, by queue and node.\n";
  FamilyText text(out);

  text.head(
      "quenlor_exporter_build_info", "gauge",
      "Always 1: the exporter's version, and the git commit it was built from (unknown when not known).");
  // Version and revision are not escaped, so neither may hold a quote, backslash or line feed.
  // Version 1.0 with an unknown revision gives {version="1.0",revision="unknown"}.
  std::string labels = "{version=\"";
  labels += figures.version;
  labels += "\",revision=\"";
  labels += figures.revision;
  labels += "\"}";
  text.sample("quenlor_exporter_build_info", labels, 1);

  text.head("quenlor_exporter_scrapes_total", "counter",
            "Scrapes of /metrics finished before this one, by result: ok (200), broker (502), timeout (504), "
            "refused (503, too many in flight), logger (503, no system logger), abandoned (the client left "
            "first).");
  // One index serves both arrays, so resultSelectors must keep the order of ScrapeResult: index 2
  // pairs the timeout label with the timeout count. Results that have not occurred are written as
  // 0, so each series exists from the first scrape and a later rise shows as an increase.
  for (std::size_t i = 0; i < scrapeResultCount; ++i) {
    text.sample("quenlor_exporter_scrapes_total", resultSelectors[i], figures.scrapes[i]);
  }

  text.family("quenlor_exporter_broker_requests_total", "counter",
              "Page requests sent to the broker's management API, failed ones included; redirects followed "
              "within a request are not counted.",
              figures.brokerRequests);
  text.family("quenlor_exporter_broker_failovers_total", "counter",
              "Times a scrape asked the next management API address because one could not be reached or "
              "said it cannot serve (502, 503, 504).",
              figures.brokerFailovers);
  text.family("quenlor_exporter_queues_uncounted", "gauge",
              "Queues of the last listing read that have no line because the broker gave no consumer count "
              "for them (their node is down, or they are too new to be counted).",
              figures.queuesUncounted);
  // Tested before the head, so that no HELP and TYPE lines appear without a sample under them.
  if (!figures.endpoints.empty()) {
    text.head("quenlor_exporter_metrics_endpoint_up", "gauge",
              "Whether the last read of each node's Prometheus endpoint (-broker.metrics-url) succeeded: 1 "
              "read, 0 failed.");
    for (const EndpointFigure& endpoint : figures.endpoints) {
      std::string selector = "{url=\"";
      // Unlike the fixed labels above, a URL comes from configuration and may hold characters that
      // cannot stand raw between the quotes.
      listing::appendLabelValue(selector, endpoint.url);
      selector += "\"}";
      text.sample("quenlor_exporter_metrics_endpoint_up", selector, endpoint.read ? 1 : 0);
    }
  }
  text.family("quenlor_exporter_last_scrape_duration_seconds", "gauge",
              "How long the last scrape that finished before this one took, refused ones aside; 0 before the "
              "first.",
              figures.lastScrapeSeconds);
  text.family("quenlor_exporter_log_lines_dropped_total", "counter",
              "Log lines dropped because the log's queue was full: its destination stopped taking them.",
              figures.logLinesDropped);
  text.family("quenlor_exporter_connections", "gauge", "Client connections open now, this one included.",
              figures.connectionsOpen);
  text.family("quenlor_exporter_connections_evicted_total", "counter",
              "Client connections closed to make room for a new one at -web.max-connections.",
              figures.connectionsEvicted);

  // Without a reading the process families are left out rather than written as 0, since a start
  // time of 0 would read as a process running since 1970.
  if (const auto& process = figures.process) {
    text.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                process->cpuSeconds);
    text.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                process->residentBytes);
    text.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                process->virtualBytes);
    text.family("process_open_fds", "gauge", "Number of open file descriptors.", process->openFds);
    text.family("process_max_fds", "gauge", "Maximum number of open file descriptors.", process->maxFds);
    text.family("process_start_time_seconds", "gauge",
                "Start time of the process since unix epoch in seconds.", process->startTimeSeconds);
  }
  return out;
}

}  // namespace quenlor::exporter_metrics
