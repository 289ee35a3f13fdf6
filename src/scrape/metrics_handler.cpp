#include "scrape/metrics_handler.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "base/duration_text.hpp"
#include "listing/metric_line.hpp"
#include "log/process_log.hpp"
#include "scrape/gzip_answer.hpp"
#include "scrape/page_walk.hpp"

namespace quenlor::scrape {

namespace {

// Local7, informational.
constexpr int syslogPriority = 23 * 8 + 6;

// The exposition format's own type: collectors refuse an untyped or binary-typed answer.
constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// An answer's lines are made and sent in parts of about this many bytes.
constexpr std::size_t answerPart = 256 * 1024;

void answerPlain(http::ResponseWriter& out, unsigned status, std::string_view what) {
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

// The collector's wait less the offset, from the scrape's start, so the answer reaches it in
// time; an offset that would leave nothing is not taken off.
std::optional<broker::FetchDeadline> scrapeDeadline(const http::Request& request, const Settings& settings,
                                                    std::chrono::steady_clock::time_point start) {
  const auto timeout = collectorTimeout(request);
  if (!timeout) return std::nullopt;
  const auto budget =
      *timeout > settings.scrape_timeout_offset ? *timeout - settings.scrape_timeout_offset : *timeout;
  return broker::FetchDeadline{start + budget, "the collector's " + durationText(*timeout) + " ran out"};
}

}  // namespace

MetricsHandler::MetricsHandler(const Settings& settings, broker::BrokerClient& broker, std::string tag,
                               std::vector<log::SyslogSocket> syslogSockets)
    : settings_(&settings),
      broker_(&broker),
      tag_(std::move(tag)),
      syslogSockets_(std::move(syslogSockets)),
      admission_(std::make_shared<Admission>(settings.web_max_requests)) {}

void MetricsHandler::refuse(http::ResponseWriter& out, const http::Request&) const {
  admission_->noteRefusal();
  out.setHeader("Retry-After", "1");
  answerPlain(out, 503,
              "too many scrapes in flight (" + std::to_string(admission_->limit()) + "); try again later");
}

// One scrape in flight: its place under the cap, its deadline, whom it answers, and how far the
// answer has got.
struct MetricsHandler::Scrape {
  explicit Scrape(Admission& admission) : place(admission) {}
  const Admission::Place place;
  std::optional<broker::FetchDeadline> deadline;
  http::ResponseWriter* out = nullptr;
  const http::Request* request = nullptr;
  http::AnswerDone done;
  std::vector<listing::QueueItem> items;
  std::size_t nextItem = 0;
  std::optional<GzipAnswer> packed;
};

void MetricsHandler::operator()(http::ResponseWriter& out, const http::Request& request,
                                const boost::asio::any_io_executor& loop, http::AnswerDone done) const {
  const auto start = std::chrono::steady_clock::now();
  // A flood must not reach the broker, the logger or the descriptors: over the cap, a scrape is
  // answered at once and the client may ask again.
  if (!admission_->enter()) {
    refuse(out, request);
    return done();
  }
  auto scrape = std::make_shared<Scrape>(*admission_);
  scrape->out = &out;
  scrape->request = &request;
  scrape->done = std::move(done);

  // Logging to standard error, the scrape neither needs nor touches a system logger.
  if (settings_->log_target == "syslog") {
    auto writer = log::openSyslogWriter(syslogPriority, tag_, syslogSockets_);
    if (!writer) {
      log::ProcessLog::instance().writeLine(writer.error());
      answerPlain(out, 503, writer.error().message);
      return finish(std::move(scrape));
    }
    log::ProcessLog::instance().setDestination(*writer);
  }

  auto gone = std::make_shared<bool>(false);
  out.whenClientGone([gone] { *gone = true; });
  scrape->deadline = scrapeDeadline(request, *settings_, start);
  const broker::FetchDeadline* deadline = scrape->deadline ? &*scrape->deadline : nullptr;
  // The walk's callback alone holds the scrape from here: whatever ends it frees its place under
  // the cap, even when the answer goes out, and the next request is read, before this returns.
  startPageWalk(loop, *broker_,
                {.url = settings_->url,
                 .consumer = settings_->consumer,
                 .username = settings_->username,
                 .password = settings_->password,
                 .shape = {.pageSize = settings_->broker_page_size, .columns = settings_->broker_columns},
                 .clientGone = [gone] { return *gone; },
                 .deadline = deadline},
                [scrape = std::move(scrape)](Expected<std::vector<listing::QueueItem>> items) mutable {
                  if (!items) {
                    answerFailure(*scrape->out, items.error());
                    return finish(std::move(scrape));
                  }
                  scrape->items = std::move(*items);
                  scrape->out->setHeader("Content-Type", metricsContentType);
                  if (acceptsGzip(*scrape->request)) scrape->packed.emplace(*scrape->out);
                  writeLines(std::move(scrape));
                });
}

void MetricsHandler::finish(std::shared_ptr<Scrape> scrape) {
  // The place under the cap is free before the connection hears the answer is done, so the
  // collector's next scrape finds it free.
  http::AnswerDone done = std::move(scrape->done);
  scrape.reset();
  done();
}

void MetricsHandler::answerFailure(http::ResponseWriter& out, const Error& error) {
  log::ProcessLog& processLog = log::ProcessLog::instance();
  switch (error.kind) {
    case ErrorKind::cancelled:
      // Nobody is left to answer: the connection ends here.
      processLog.writeLine({"scrape abandoned: " + error.message});
      out.abandon();
      return;
    case ErrorKind::timedOut: {
      // The collector gives up about now; the line tells the operator why its scrape failed.
      const std::string line = "scrape timed out: " + error.message;
      processLog.writeLine({line});
      answerPlain(out, 504, line);
      return;
    }
    case ErrorKind::listing:
      // The notice on standard output has told it already.
      answerPlain(out, 502, error.message);
      return;
    default:
      processLog.writeLine(error);
      answerPlain(out, 502, error.message);
      return;
  }
}

// One line per queue, in parts: each part goes to the client before the next is made, so a large
// listing's answer is never held whole.
void MetricsHandler::writeLines(std::shared_ptr<Scrape> scrape) {
  http::ResponseWriter& to =
      scrape->packed ? static_cast<http::ResponseWriter&>(*scrape->packed) : *scrape->out;
  const std::vector<listing::QueueItem>& items = scrape->items;
  std::string line;
  std::size_t written = 0;
  while (scrape->nextItem < items.size()) {
    line = listing::formatMetricLine(items[scrape->nextItem++]);
    line += '\n';
    static_cast<void>(to.write(line));
    written += line.size();
    if (written >= answerPart && scrape->nextItem < items.size())
      return to.afterSent([scrape = std::move(scrape)]() mutable { writeLines(std::move(scrape)); });
  }
  if (scrape->packed) static_cast<void>(scrape->packed->finish());
  finish(std::move(scrape));
}

}  // namespace quenlor::scrape
