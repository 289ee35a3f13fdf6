#pragma once
// The /metrics handler: it speaks HTTP for a scrape. It admits the scrape (or responds 503 at the
// cap), connects the system logger, walks the broker's pages within the scrape's deadline (failing
// over to the next address of the cluster when one cannot be reached) and responds with one line per
// counted queue, gzip-compressed for a client that accepts it, followed by the exporter's own metrics
// when it is given them. A listing without any consumer count because the broker's statistics are off
// is a failure that says so. A scrape is one coroutine on the connection's loop; a client that goes
// away cancels it at once. Concurrent scrapes share one read of the broker (see SharedReads), and
// what the reads hold is bounded by -scrape.max-bytes and -scrape.max-bytes-in-flight.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "broker/queue_query.hpp"
#include "exporter_metrics/exporter_metrics.hpp"
#include "http/handler.hpp"
#include "listing/queue_listing.hpp"
#include "log/line_fold.hpp"
#include "log/syslog_writer.hpp"
#include "scrape/admission.hpp"
#include "scrape/page_walk.hpp"
#include "scrape/scrape_memory.hpp"
#include "scrape/shared_reads.hpp"
#include "settings.hpp"

namespace quenlor::scrape {

class MetricsHandler {
 public:
  // With `metrics`, every scrape is counted there, and a successful one appends its families after
  // the queue lines; without, the response is the queue lines alone.
  MetricsHandler(const Settings& settings, broker::BrokerClient& broker, std::string tag,
                 std::vector<log::SyslogSocket> syslogSockets,
                 std::shared_ptr<exporter_metrics::ExporterMetrics> metrics = nullptr);
  // Starts the scrape on the event loop of `loop`; `done` runs there once the response is written.
  void operator()(http::ResponseWriter& out, const http::Request& request,
                  const boost::asio::any_io_executor& loop, http::ResponseDone done) const;
  // The response when every scrape slot is taken: 503 at once, the refusal counted for the log.
  void refuse(http::ResponseWriter& out, const http::Request& request) const;

 private:
  struct Scrape;
  boost::asio::awaitable<void> run(std::shared_ptr<Scrape> scrape) const;
  exporter_metrics::ScrapeResult respondToFailure(http::ResponseWriter& out, const Error& error) const;
  // The broker's part, which concurrent scrapes share: one read of the counts within `deadline`.
  boost::asio::awaitable<SharedReads::Counts> readCounts(const broker::FetchDeadline* deadline,
                                                         ScrapeMemory::Share& held,
                                                         SharedReads::Progress& progress) const;
  boost::asio::awaitable<SharedReads::Counts> countsFromListing(const broker::FetchDeadline* deadline,
                                                                ScrapeMemory::Share& held,
                                                                SharedReads::Progress& progress) const;
  boost::asio::awaitable<SharedReads::Counts> countsFromNodes(const broker::FetchDeadline* deadline,
                                                              ScrapeMemory::Share& held,
                                                              SharedReads::Progress& progress) const;
  boost::asio::awaitable<Expected<void>> checkCounts(const broker::FetchDeadline* deadline,
                                                     const WalkedListing& walked) const;
  void tellSharedLabels(const std::vector<listing::QueueItem>& counted) const;
  void tellUncounted(const std::vector<listing::QueueItem>& uncounted) const;
  // False when the client went away before the whole response was written.
  boost::asio::awaitable<bool> writeLines(Scrape& scrape) const;

  // What scrapes keep of the broker between them, shared by every copy of the handler.
  struct BrokerMemory;

  const Settings* settings_;
  broker::BrokerClient* broker_;
  std::shared_ptr<log::SyslogWriter> syslog_;    // the process's one logger connection, shared by every copy
  std::shared_ptr<log::LineFold> failureLines_;  // a client's failures, folded; shared likewise
  std::vector<std::string> urls_;                // -url, then the fallbacks
  std::shared_ptr<BrokerMemory> memory_;
  std::shared_ptr<Admission> admission_;                        // shared by every copy of the handler
  std::shared_ptr<exporter_metrics::ExporterMetrics> metrics_;  // the same; none: not counted
  std::shared_ptr<ScrapeMemory> held_;                          // the same
  std::shared_ptr<SharedReads> reads_;                          // the same
};

}  // namespace quenlor::scrape
