// The exporter's own families, byte for byte, for given figures.

#include <gtest/gtest.h>

#include <string>

#include "exporter_metrics/exporter_families.hpp"

namespace quenlor::exporter_metrics {
namespace {

ExporterFigures someFigures() {
  ExporterFigures figures;
  figures.version = "1.0";
  figures.revision = "0123abc";
  figures.scrapes = {7, 2, 1, 3, 4, 5};  // ok, broker, timeout, refused, logger, abandoned
  figures.brokerRequests = 12;
  figures.brokerFailovers = 2;
  figures.queuesUncounted = 6;
  figures.lastScrapeSeconds = 0.25;
  figures.logLinesDropped = 9;
  figures.connectionsOpen = 3;
  figures.connectionsEvicted = 11;
  figures.process = ProcessFigures{.cpuSeconds = 1.5,
                                   .residentBytes = 12345678,
                                   .virtualBytes = 987654321,
                                   .openFds = 17,
                                   .maxFds = 1048576,
                                   .startTimeSeconds = 1765432103.25};
  return figures;
}

const std::string exporterPart =
    "# HELP ecallmgr_fs_conferences_shared Consumers of each queue whose name matches the filter, by queue "
    "and "
    "node.\n"
    "# HELP quenlor_exporter_build_info Always 1: the exporter's version, and the git commit it was built "
    "from (unknown when not known).\n"
    "# TYPE quenlor_exporter_build_info gauge\n"
    "quenlor_exporter_build_info{version=\"1.0\",revision=\"0123abc\"} 1\n"
    "# HELP quenlor_exporter_scrapes_total Scrapes of /metrics finished before this one, by result: ok "
    "(200), "
    "broker (502), timeout (504), refused (503, too many in flight), logger (503, no system logger), "
    "abandoned (the client left first).\n"
    "# TYPE quenlor_exporter_scrapes_total counter\n"
    "quenlor_exporter_scrapes_total{result=\"ok\"} 7\n"
    "quenlor_exporter_scrapes_total{result=\"broker\"} 2\n"
    "quenlor_exporter_scrapes_total{result=\"timeout\"} 1\n"
    "quenlor_exporter_scrapes_total{result=\"refused\"} 3\n"
    "quenlor_exporter_scrapes_total{result=\"logger\"} 4\n"
    "quenlor_exporter_scrapes_total{result=\"abandoned\"} 5\n"
    "# HELP quenlor_exporter_broker_requests_total Page requests sent to the broker's management API, failed "
    "ones included; redirects followed within a request are not counted.\n"
    "# TYPE quenlor_exporter_broker_requests_total counter\n"
    "quenlor_exporter_broker_requests_total 12\n"
    "# HELP quenlor_exporter_broker_failovers_total Times a scrape asked the next management API address "
    "because one could not be reached or said it cannot serve (502, 503, 504).\n"
    "# TYPE quenlor_exporter_broker_failovers_total counter\n"
    "quenlor_exporter_broker_failovers_total 2\n"
    "# HELP quenlor_exporter_queues_uncounted Queues of the last listing read that have no line because the "
    "broker gave no consumer count for them (their node is down, or they are too new to be counted).\n"
    "# TYPE quenlor_exporter_queues_uncounted gauge\n"
    "quenlor_exporter_queues_uncounted 6\n"
    "# HELP quenlor_exporter_last_scrape_duration_seconds How long the last scrape that finished before this "
    "one took, refused ones aside; 0 before the first.\n"
    "# TYPE quenlor_exporter_last_scrape_duration_seconds gauge\n"
    "quenlor_exporter_last_scrape_duration_seconds 0.25\n"
    "# HELP quenlor_exporter_log_lines_dropped_total Log lines dropped because the log's queue was full: its "
    "destination stopped taking them.\n"
    "# TYPE quenlor_exporter_log_lines_dropped_total counter\n"
    "quenlor_exporter_log_lines_dropped_total 9\n"
    "# HELP quenlor_exporter_connections Client connections open now, this one included.\n"
    "# TYPE quenlor_exporter_connections gauge\n"
    "quenlor_exporter_connections 3\n"
    "# HELP quenlor_exporter_connections_evicted_total Client connections closed to make room for a new one "
    "at "
    "-web.max-connections.\n"
    "# TYPE quenlor_exporter_connections_evicted_total counter\n"
    "quenlor_exporter_connections_evicted_total 11\n";

// Kept apart from the text above because these families come last and depend on the optional
// process figures. Large values are expected with all their digits, such as 1765432103.25, not in
// exponent form.
const std::string processPart =
    "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
    "# TYPE process_cpu_seconds_total counter\n"
    "process_cpu_seconds_total 1.5\n"
    "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
    "# TYPE process_resident_memory_bytes gauge\n"
    "process_resident_memory_bytes 12345678\n"
    "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
    "# TYPE process_virtual_memory_bytes gauge\n"
    "process_virtual_memory_bytes 987654321\n"
    "# HELP process_open_fds Number of open file descriptors.\n"
    "# TYPE process_open_fds gauge\n"
    "process_open_fds 17\n"
    "# HELP process_max_fds Maximum number of open file descriptors.\n"
    "# TYPE process_max_fds gauge\n"
    "process_max_fds 1048576\n"
    "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
    "# TYPE process_start_time_seconds gauge\n"
    "process_start_time_seconds 1765432103.25\n";

// Compares the whole text, so a change to help wording, family order or number format fails here
// until the expected strings follow.
TEST(ExporterFamilies, TextForGivenFiguresIsExact) {
  EXPECT_EQ(formatExporterFamilies(someFigures()), exporterPart + processPart);
}

// Only endpoints read at least once are shown, each by its URL, escaped as a label value.
TEST(ExporterFamilies, NodeEndpointsByUrl) {
  ExporterFigures figures = someFigures();
  figures.process.reset();
  figures.endpoints = {{"http://rabbit-1:15692", true}, {"http://u:***@rabbit-2:15692/\"x\"", false}};
  const std::string text = formatExporterFamilies(figures);
  const std::string family =
      "# HELP quenlor_exporter_metrics_endpoint_up Whether the last read of each node's Prometheus endpoint "
      "(-broker.metrics-url) succeeded: 1 read, 0 failed.\n"
      "# TYPE quenlor_exporter_metrics_endpoint_up gauge\n"
      "quenlor_exporter_metrics_endpoint_up{url=\"http://rabbit-1:15692\"} 1\n"
      "quenlor_exporter_metrics_endpoint_up{url=\"http://u:***@rabbit-2:15692/\\\"x\\\"\"} 0\n";
  EXPECT_NE(text.find(family), std::string::npos) << text;
  EXPECT_EQ(formatExporterFamilies(someFigures()).find("metrics_endpoint_up"), std::string::npos);
}

// With the optional emptied, the output must stop right after the evicted connections' sample.
// Equality with the first part alone also rules out a leftover HELP or TYPE line or a zero sample.
TEST(ExporterFamilies, WithoutProcessFiguresTheProcessFamilyIsLeftOut) {
  ExporterFigures figures = someFigures();
  figures.process.reset();
  EXPECT_EQ(formatExporterFamilies(figures), exporterPart);
}

// Numbers the fixed figures above do not reach: a counter past 2^53 keeps every digit, a fraction of
// a second is written as the shortest text that reads back the same, a limit of "unlimited" is the
// largest count.
TEST(ExporterFamilies, NumbersAtTheirEdges) {
  // Three inputs, each with the sample line it must produce. The expected lines keep their final
  // \n, so a value with extra digits cannot pass as a match: "1024\n" is not found in "10240\n".
  struct Case {
    double lastScrapeSeconds;
    std::uint64_t brokerRequests;
    std::uint64_t maxFds;
    std::string lastScrapeLine, brokerLine, maxFdsLine;
  };
  // 9007199254740993 is 2^53 + 1, which a trip through double would turn into 9007199254740992.
  // 18446744073709551615 is 2^64 - 1, the top of the unsigned 64-bit range. 30.1 has no exact
  // binary form: printed to 17 significant digits it would read 30.100000000000001.
  const Case cases[] = {
      {0, 0, 0, "quenlor_exporter_last_scrape_duration_seconds 0\n",
       "quenlor_exporter_broker_requests_total 0\n", "process_max_fds 0\n"},
      {0.000123456, 9007199254740993, 18446744073709551615u,
       "quenlor_exporter_last_scrape_duration_seconds 0.000123456\n",
       "quenlor_exporter_broker_requests_total 9007199254740993\n", "process_max_fds 18446744073709551615\n"},
      {30.1, 1, 1024, "quenlor_exporter_last_scrape_duration_seconds 30.1\n",
       "quenlor_exporter_broker_requests_total 1\n", "process_max_fds 1024\n"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so nothing carries over from the one before; it also guarantees
    // that process holds a value when maxFds is set through it.
    ExporterFigures figures = someFigures();
    figures.lastScrapeSeconds = c.lastScrapeSeconds;
    figures.brokerRequests = c.brokerRequests;
    figures.process->maxFds = c.maxFds;
    const std::string text = formatExporterFamilies(figures);
    // The leading newline ties the match to the start of a line, so the name cannot match as the
    // tail of a longer one. On failure the whole text is printed.
    EXPECT_NE(text.find("\n" + c.lastScrapeLine), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.brokerLine), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.maxFdsLine), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quenlor::exporter_metrics
