#include "scrape/metrics_handler.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/duration_text.hpp"
#include "listing/metric_line.hpp"
#include "log/process_log.hpp"
#include "scrape/gzip_response.hpp"
#include "scrape/minute_gate.hpp"
#include "scrape/node_endpoints.hpp"
#include "scrape/queue_notices.hpp"
#include "scrape/statistics_check.hpp"

namespace quenlor::scrape {

namespace {

// Local7, informational.
constexpr int syslogPriority = 23 * 8 + 6;

// The exposition format's own type: collectors refuse an untyped or binary-typed response.
constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A response's lines are made and sent in parts of about this many bytes.
constexpr std::size_t responsePart = 256 * 1024;

void respondPlain(http::ResponseWriter& out, unsigned status, std::string_view what) {
  out.setStatus(status);
  out.setHeader("Content-Type", "text/plain; charset=utf-8");
  std::string line(what);
  line += '\n';
  static_cast<void>(out.write(line));
}

// How long the collector waits for this scrape, as it says in seconds: "10", "9.5". Anything but a
// positive decimal number (or one beyond any real wait) is no limit.
std::optional<std::chrono::nanoseconds> collectorTimeout(const http::Request& request) {
  const std::string_view text = request.header("X-Prometheus-Scrape-Timeout-Seconds");
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double seconds = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (error != std::errc{} || end != text.data() + text.size() || !(seconds > 0) || seconds > 1e9)
    return std::nullopt;
  const auto timeout = std::chrono::nanoseconds(std::llround(seconds * 1e9));
  if (timeout.count() <= 0) return std::nullopt;
  return timeout;
}

// The collector's wait less the offset, from the scrape's start, so the response reaches it in
// time (an offset that would leave nothing is not taken off), or -scrape.timeout, whichever is
// shorter; a client that does not say is held to -scrape.timeout alone.
std::optional<broker::FetchDeadline> scrapeDeadline(const http::Request& request, const Settings& settings,
                                                    std::chrono::steady_clock::time_point start) {
  std::optional<broker::FetchDeadline> deadline;
  if (const auto timeout = collectorTimeout(request)) {
    const auto budget =
        *timeout > settings.scrape_timeout_offset ? *timeout - settings.scrape_timeout_offset : *timeout;
    deadline = broker::FetchDeadline{start + budget, "the collector's " + durationText(*timeout) + " ran out",
                                     std::nullopt};
  }
  const auto own = settings.scrape_timeout;
  if (own.count() > 0 && (!deadline || start + own < deadline->at))
    deadline =
        broker::FetchDeadline{start + own, "the scrape's " + durationText(own) + " ran out", std::nullopt};
  return deadline;
}

std::vector<std::string> brokerUrls(const Settings& settings) {
  std::vector<std::string> urls{settings.url};
  urls.insert(urls.end(), settings.broker_fallback_url.begin(), settings.broker_fallback_url.end());
  return urls;
}

}  // namespace

// The address that responded last, whether each address's broker has its statistics off, and when
// the notices a scrape finds on every scrape were last told.
struct MetricsHandler::BrokerMemory {
  explicit BrokerMemory(std::size_t addresses) : statistics(addresses) {}
  std::atomic<std::size_t> preferred{0};
  StatisticsCheck statistics;
  MinuteGate sharedLabels;
  MinuteGate uncounted;
};

MetricsHandler::MetricsHandler(const Settings& settings, broker::BrokerClient& broker, std::string tag,
                               std::vector<log::SyslogSocket> syslogSockets,
                               std::shared_ptr<exporter_metrics::ExporterMetrics> metrics)
    : settings_(&settings),
      broker_(&broker),
      syslog_(std::make_shared<log::SyslogWriter>(syslogPriority, std::move(tag), std::move(syslogSockets))),
      failureLines_(log::ProcessLog::instance().foldedLines()),
      urls_(brokerUrls(settings)),
      memory_(std::make_shared<BrokerMemory>(urls_.size())),
      admission_(std::make_shared<Admission>(settings.web_max_requests)),
      metrics_(std::move(metrics)),
      held_(std::make_shared<ScrapeMemory>(static_cast<std::size_t>(settings.scrape_max_bytes),
                                           static_cast<std::size_t>(settings.scrape_max_bytes_in_flight))),
      reads_(std::make_shared<SharedReads>(admission_, held_)) {}

void MetricsHandler::refuse(http::ResponseWriter& out, const http::Request&) const {
  admission_->noteRefusal();
  // It never ran: it leaves the last scrape's duration alone.
  if (metrics_) metrics_->countScrape(exporter_metrics::ScrapeResult::refused, std::nullopt);
  out.setHeader("Retry-After", "1");
  respondPlain(out, 503,
               "too many scrapes in flight (" + std::to_string(admission_->limit()) + "); try again later");
}

namespace {

// A part of the response goes to the client before the next is made, as an operation of the scrape.
template <class Token>
auto partSent(http::ResponseWriter& out, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [&out](auto handler) {
        // The writer takes a copyable callback; the coroutine's handler is not.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        out.afterSent([held] { std::move (*held)(); });
      },
      token);
}

}  // namespace

// One scrape in flight: its slot under the cap, its deadline, whom it responds to, the signal that
// stops it when its client leaves, and how it ended, for the exporter's own metrics.
struct MetricsHandler::Scrape {
  Scrape(Admission& admission, std::chrono::steady_clock::time_point begun,
         exporter_metrics::ExporterMetrics* counted)
      : slot(std::make_unique<Admission::Slot>(admission)), start(begun), metrics(counted) {}
  std::unique_ptr<Admission::Slot> slot;  // none once the broker's part is over
  std::chrono::steady_clock::time_point start;
  exporter_metrics::ExporterMetrics* metrics;  // the handler's, which outlives its scrapes; none: not counted
  // Set where the response is decided; a scrape ended by a failure to allocate has none and is not
  // counted.
  std::optional<exporter_metrics::ScrapeResult> result;
  std::optional<broker::FetchDeadline> deadline;
  http::ResponseWriter* out = nullptr;
  const http::Request* request = nullptr;
  http::ResponseDone done;
  boost::asio::cancellation_signal clientLeft;
  // The counts, shared with the scrapes that waited for the same read.
  std::shared_ptr<const SharedReads::Outcome> outcome;
  std::optional<GzipResponse> packed;

  // The slot under the cap is free before the connection hears the response is done, so the
  // collector's next scrape finds it free; `done` is the last step. The scrape is counted once its
  // response is written, so a response's own figures never include the scrape that carries them.
  void finish() {
    slot.reset();
    outcome.reset();  // the last scrape to let go of a read gives its bytes back
    if (metrics && result) metrics->countScrape(*result, std::chrono::steady_clock::now() - start);
    if (http::ResponseDone then = std::exchange(done, nullptr)) then();
  }
};

void MetricsHandler::operator()(http::ResponseWriter& out, const http::Request& request,
                                const boost::asio::any_io_executor& loop, http::ResponseDone done) const {
  const auto start = std::chrono::steady_clock::now();
  // A flood must not reach the broker, the logger or the descriptors: over the cap, a scrape gets
  // its response at once and the client may ask again.
  if (!admission_->enter()) {
    refuse(out, request);
    return done();
  }
  auto scrape = std::make_shared<Scrape>(*admission_, start, metrics_.get());
  scrape->out = &out;
  scrape->request = &request;
  scrape->done = std::move(done);

  // Logging to standard error, the scrape neither needs nor touches a system logger. Each scrape
  // shows a logger can be reached; the connection it makes is the process's one from then on.
  if (settings_->log_target == LogTarget::systemLogger) {
    if (auto reached = syslog_->connectAfresh(); !reached) {
      failureLines_->note("no system logger", reached.error().message);
      respondPlain(out, 503, reached.error().message);
      scrape->result = exporter_metrics::ScrapeResult::logger;
      return scrape->finish();
    }
    log::ProcessLog::instance().setDestination(syslog_);
  }
  scrape->deadline = scrapeDeadline(request, *settings_, start);
  // The client's leaving stops whatever the scrape waits for: the broker's transfer leaves libcurl
  // and its connection closes.
  out.whenClientGone([scrape] { scrape->clientLeft.emit(boost::asio::cancellation_type::terminal); });
  boost::asio::co_spawn(loop, run(scrape),
                        boost::asio::bind_cancellation_slot(
                            scrape->clientLeft.slot(), [scrape](const std::exception_ptr& failure) {
                              if (!failure || !scrape->done) return;
                              // Nothing thrown crosses the loop: the scrape's connection ends instead.
                              log::ProcessLog::instance().writeLine("scrape failed: out of memory");
                              scrape->out->abandon();
                              scrape->finish();
                            }));
}

boost::asio::awaitable<void> MetricsHandler::run(std::shared_ptr<Scrape> scrape) const {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // A copy of the handler runs the read, which may outlive this scrape while others wait for it.
  // A named local: g++ 12 frees a temporary argument of a coroutine called in a co_await too early.
  SharedReads::Read read = [handler = *this](const broker::FetchDeadline* deadline, ScrapeMemory::Share& held,
                                             SharedReads::Progress& progress) {
    return handler.readCounts(deadline, held, progress);
  };
  scrape->outcome = co_await reads_->counts(scrape->deadline, scrape->slot, std::move(read));
  // The broker's part is over: its slot under the cap goes to the next scrape, however slowly
  // this client reads the response.
  scrape->slot.reset();
  const SharedReads::Counts& counted = scrape->outcome->counts;
  if (!counted) {
    scrape->result = respondToFailure(*scrape->out, counted.error());
    co_return scrape->finish();
  }
  if (!settings_->metric_vhost_label) tellSharedLabels(*counted);
  scrape->out->setHeader("Content-Type", metricsContentType);
  if (acceptsGzip(*scrape->request)) scrape->packed.emplace(*scrape->out);
  const bool delivered = co_await writeLines(*scrape);
  // A client that left during the response did not get it: the scrape is abandoned, not ok, and its
  // connection must not end like a whole response's.
  if (!delivered) scrape->out->abandon();
  scrape->result = delivered ? exporter_metrics::ScrapeResult::ok : exporter_metrics::ScrapeResult::abandoned;
  scrape->finish();
}

boost::asio::awaitable<SharedReads::Counts> MetricsHandler::readCounts(
    const broker::FetchDeadline* deadline, ScrapeMemory::Share& held, SharedReads::Progress& progress) const {
  // Not a conditional expression: g++ 12 frees a temporary of one around a co_await too early.
  SharedReads::Counts counted{std::vector<listing::QueueItem>{}};
  if (settings_->broker_metrics_url.empty()) {
    counted = co_await countsFromListing(deadline, held, progress);
  } else {
    counted = co_await countsFromNodes(deadline, held, progress);
  }
  // The answer is what the read holds from here on.
  std::size_t bytes = 0;
  if (counted) {
    bytes = counted->capacity() * sizeof(listing::QueueItem);
    for (const listing::QueueItem& item : *counted)
      bytes += queueItemBytes(item) - sizeof(listing::QueueItem);
  }
  held.settle(bytes);
  co_return counted;
}

// The management API's listing, page by page, failing over between its addresses.
boost::asio::awaitable<SharedReads::Counts> MetricsHandler::countsFromListing(
    const broker::FetchDeadline* deadline, ScrapeMemory::Share& held, SharedReads::Progress& progress) const {
  auto* const metrics = metrics_.get();
  const PageRequest asked{
      .urls = urls_,
      .consumer = settings_->consumer,
      .username = settings_->username,
      .password = settings_->password,
      .shape = {.pageSize = settings_->broker_page_size,
                .columns = settings_->broker_columns,
                .vhost = settings_->broker_vhost},
      .deadline = deadline,
      .maxQueues = static_cast<std::size_t>(settings_->broker_max_queues),
      .requestsSent = metrics ? &metrics->brokerRequests() : nullptr,
      .failovers = metrics ? &metrics->brokerFailovers() : nullptr,
      .preferred = &memory_->preferred,
      .held = &held,
      .asking = [&progress](std::string shownUrl) { progress.asking(std::move(shownUrl)); }};
  auto walked = co_await walkPages(*broker_, asked);
  if (!walked) co_return walked.error();
  if (auto checked = co_await checkCounts(deadline, *walked); !checked) co_return checked.error();
  co_return std::move(walked->counted);
}

// Every node's own Prometheus endpoint at once; the lines of every node that answered.
boost::asio::awaitable<SharedReads::Counts> MetricsHandler::countsFromNodes(
    const broker::FetchDeadline* deadline, ScrapeMemory::Share& held, SharedReads::Progress& progress) const {
  auto* const metrics = metrics_.get();
  const EndpointRequest asked{
      .urls = settings_->broker_metrics_url,
      .consumer = settings_->consumer,
      .vhost = settings_->broker_vhost,
      .credentials = settings_->broker_metrics_credentials
                         ? std::optional(std::pair{settings_->username, settings_->password})
                         : std::nullopt,
      .deadline = deadline,
      .maxQueues = static_cast<std::size_t>(settings_->broker_max_queues),
      .requestsSent = metrics ? &metrics->brokerRequests() : nullptr,
      .held = &held,
      .asking = [&progress](std::string shownUrl) { progress.asking(std::move(shownUrl)); }};
  auto read = co_await readNodeEndpoints(*broker_, asked);
  if (!read) {
    if (metrics && read.error().kind != ErrorKind::cancelled) {
      for (std::size_t i = 0; i < asked.urls.size(); ++i) metrics->noteEndpoint(i, false);
    }
    co_return read.error();
  }
  bool allRead = true;
  for (std::size_t i = 0; i < read->endpoints.size(); ++i) {
    const bool ok = !read->endpoints[i].failure;
    allRead = allRead && ok;
    if (metrics) metrics->noteEndpoint(i, ok);
  }
  if (!allRead)
    failureLines_->note("node endpoints unread", unreadEndpointsLine(asked.urls, read->endpoints));
  if (metrics) metrics->noteUncounted(read->uncounted.size());
  tellUncounted(read->uncounted);
  co_return std::move(read->counted);
}

// Queues listed without a count have no line. When the broker's statistics are off, no queue has
// one, and an empty response would read as "no queue matches": the scrape fails and says why.
// Otherwise they are on a node that is down or too new to be counted, and the operator hears of them
// once a minute.
boost::asio::awaitable<Expected<void>> MetricsHandler::checkCounts(const broker::FetchDeadline* deadline,
                                                                   const WalkedListing& walked) const {
  if (metrics_) metrics_->noteUncounted(walked.uncounted.size());
  if (walked.uncounted.empty()) co_return Expected<void>{};
  auto off = co_await memory_->statistics.statisticsOff(*broker_, urls_[walked.url], walked.url,
                                                        settings_->username, settings_->password, deadline);
  if (!off) co_return off.error();
  if (*off) co_return Error{ErrorKind::broker, std::string(statisticsOffLine)};
  tellUncounted(walked.uncounted);
  co_return Expected<void>{};
}

// Queues without a count are named once a minute.
void MetricsHandler::tellUncounted(const std::vector<listing::QueueItem>& uncounted) const {
  if (!uncounted.empty() && memory_->uncounted.open())
    log::ProcessLog::instance().writeLine(*uncountedLine(uncounted));
}

// Lines of one name and node on two vhosts are written both, as they always were, and once a minute
// the operator hears that the collector will keep only one of them.
void MetricsHandler::tellSharedLabels(const std::vector<listing::QueueItem>& counted) const {
  if (!memory_->sharedLabels.open()) return;
  if (auto line = sharedLabelsLine(counted)) log::ProcessLog::instance().writeLine(*line);
}

// A client decides how often a scrape fails: each kind of failure is folded to a line a second.
exporter_metrics::ScrapeResult MetricsHandler::respondToFailure(http::ResponseWriter& out,
                                                                const Error& error) const {
  using exporter_metrics::ScrapeResult;
  switch (error.kind) {
    case ErrorKind::cancelled:
      // Nobody is left to respond to: the connection ends here. A flood of clients that ask and
      // leave makes one line a second.
      failureLines_->note("scrape abandoned", "scrape abandoned: " + error.message);
      out.abandon();
      return ScrapeResult::abandoned;
    case ErrorKind::timedOut: {
      // The collector gives up about now; the line tells the operator why its scrape failed.
      const std::string line = "scrape timed out: " + error.message;
      failureLines_->note("scrape timed out", line);
      respondPlain(out, 504, line);
      return ScrapeResult::timeout;
    }
    case ErrorKind::listing:
      // The notice on standard output has told it already.
      respondPlain(out, 502, error.message);
      return ScrapeResult::broker;
    default:
      failureLines_->note("broker failure", error.message);
      respondPlain(out, 502, error.message);
      return ScrapeResult::broker;
  }
}

// One line per queue, in parts: each part goes to the client before the next is made, so a large
// listing's response is never held whole. The exporter's own families follow, read as the last
// line is written.
boost::asio::awaitable<bool> MetricsHandler::writeLines(Scrape& scrape) const {
  http::ResponseWriter& to = scrape.packed ? static_cast<http::ResponseWriter&>(*scrape.packed) : *scrape.out;
  const listing::LineLabels labels{.vhost = settings_->metric_vhost_label};
  std::string line;
  std::size_t written = 0;
  const std::vector<listing::QueueItem>& items = *scrape.outcome->counts;
  for (std::size_t next = 0; next < items.size();) {
    line = listing::formatMetricLine(items[next++], labels);
    line += '\n';
    // A write fails once the client has gone: nothing more is made for it.
    if (!to.write(line)) co_return false;
    written += line.size();
    if (written >= responsePart && next < items.size()) {
      written = 0;
      co_await partSent(to, boost::asio::use_awaitable);
    }
  }
  if (scrape.metrics && !to.write(scrape.metrics->familiesText())) co_return false;
  co_return !scrape.packed || scrape.packed->finish();
}

}  // namespace quenlor::scrape
