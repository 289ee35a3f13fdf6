#include "scrape.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/duration_text.hpp"
#include "base/print_line.hpp"
#include "base/write_all.hpp"
#include "gzip_answer.hpp"
#include "listing/metric_line.hpp"
#include "listing/queue_listing.hpp"
#include "log/process_log.hpp"

namespace quenlor {

namespace {

// Local7, informational.
constexpr int syslogPriority = 23 * 8 + 6;

// The exposition format's own type: collectors refuse an untyped or binary-typed answer.
constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

constexpr std::chrono::seconds refusalLogInterval{1};

void answerPlain(http::ResponseWriter& out, unsigned status, std::string_view what) {
  out.setStatus(status);
  out.setHeader("Content-Type", "text/plain; charset=utf-8");
  std::string line(what);
  line += '\n';
  static_cast<void>(out.write(line));
}

// The decode notice goes to standard output in one write, so overlapping scrapes never mix it.
void printDecodeNotice() {
  writeAll(STDOUT_FILENO, printLineText({"Can not unmarshal JSON"}));
}

class DecoderSink final : public broker::BodySink {
 public:
  void consume(std::string_view piece) override { decoder.feed(piece); }
  listing::QueueListingDecoder decoder;
};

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

// What every page request asks of the broker.
struct PageRequest {
  const Settings& settings;
  broker::ListingShape shape;
  const broker::CancelCheck& clientGone;
  const broker::FetchDeadline* deadline;
};

// One page of the listing: fetched, its status checked, decoded.
Expected<listing::DecodedListing> fetchPage(broker::BrokerClient& broker, const PageRequest& asked,
                                            const std::string& uri) {
  DecoderSink sink;
  const Settings& settings = asked.settings;
  auto fetched = broker.fetchQueueListing(uri, settings.username, settings.password, sink, asked.clientGone,
                                          asked.deadline);
  if (!fetched) return fetched.error();
  if (fetched->status < 200 || fetched->status > 299) return broker::unexpectedStatusError(*fetched);
  auto decoded = sink.decoder.finish();
  if (!decoded) {
    printDecodeNotice();
    return Error{ErrorKind::listing,
                 "the broker's answer is not a queue listing: " + decoded.error().message};
  }
  return std::move(*decoded);
}

std::string seriesKey(const listing::QueueItem& item) {
  std::string key = item.Name;
  key += '\0';
  key += item.Node;
  return key;
}

// Every page of the matching queues. The broker pages its listing; the first answer says how many
// pages there are, and the walk never goes beyond that. An answer for another page than the one
// asked for (a cache that answers page 1 to everything) or a page without items ends the walk; a
// queue that moved to a later page while the walk ran is written once.
Expected<std::vector<listing::QueueItem>> fetchEveryPage(broker::BrokerClient& broker,
                                                         const PageRequest& asked) {
  const Settings& settings = asked.settings;
  // A type error on any page is told once for the scrape; its items are kept.
  bool noticePrinted = false;
  auto noteTypeError = [&](const listing::DecodedListing& page) {
    if (!page.typeError || noticePrinted) return;
    printDecodeNotice();
    noticePrinted = true;
  };
  auto first = fetchPage(broker, asked, broker::makeUri(settings.url, settings.consumer, asked.shape));
  if (!first) return first.error();
  noteTypeError(*first);
  std::vector<listing::QueueItem> items = std::move(first->response.Items);

  if (first->page == 1 && first->pageCount && *first->pageCount > 1) {
    std::unordered_set<std::string> written;
    for (const listing::QueueItem& item : items) written.insert(seriesKey(item));
    for (std::int64_t page = 2; page <= *first->pageCount; ++page) {
      auto next =
          fetchPage(broker, asked, broker::makePageUri(settings.url, settings.consumer, page, asked.shape));
      if (!next) {
        Error error = next.error();
        // Where the walk was tells whether a larger page size would have helped.
        if (error.kind == ErrorKind::timedOut)
          error.message +=
              " (page " + std::to_string(page) + " of " + std::to_string(*first->pageCount) + ")";
        return error;
      }
      if (next->page != page || next->response.Items.empty()) break;
      noteTypeError(*next);
      const std::size_t before = items.size();
      for (listing::QueueItem& item : next->response.Items) {
        if (!written.contains(seriesKey(item))) items.push_back(std::move(item));
      }
      for (std::size_t i = before; i < items.size(); ++i) written.insert(seriesKey(items[i]));
    }
  }
  return items;
}

}  // namespace

// The scrapes in flight, and the refusals not yet logged.
struct MetricsHandler::InFlight {
  explicit InFlight(long cap) : limit(cap) {}

  const long limit;  // 0: no cap
  std::atomic<long> count{0};

  std::mutex refusalLock;  // guards lastLine and the taking of refusedSinceLine
  std::atomic<long> refusedSinceLine{0};
  std::chrono::steady_clock::time_point lastLine{};

  bool enter() {
    if (count.fetch_add(1) < limit || limit == 0) return true;
    count.fetch_sub(1);
    return false;
  }

  // One line a second at most, however many scrapes a burst brings; the count says how many.
  void noteRefusal() {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock guard(refusalLock);
    ++refusedSinceLine;
    if (lastLine != std::chrono::steady_clock::time_point{} && now - lastLine < refusalLogInterval) return;
    logRefusals(guard, now);
  }

  // When a scrape ends after a burst, the refusals counted since the last line are told. Without
  // refusals (nearly always) this costs the scrape no lock and no clock.
  void leave() {
    count.fetch_sub(1);
    if (refusedSinceLine.load() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock guard(refusalLock);
    if (refusedSinceLine == 0 || now - lastLine < refusalLogInterval) return;
    logRefusals(guard, now);
  }

  void logRefusals(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point now) {
    const long refused = refusedSinceLine.exchange(0);
    lastLine = now;
    guard.unlock();
    log::ProcessLog::instance().writeLine({"scrape refused: " + std::to_string(limit) +
                                           " scrapes already in flight; " + std::to_string(refused) +
                                           (refused == 1 ? " scrape" : " scrapes") + " answered 503"});
  }
};

MetricsHandler::MetricsHandler(const Settings& settings, broker::BrokerClient& broker, std::string tag,
                               std::vector<log::SyslogSocket> syslogSockets)
    : settings_(&settings),
      broker_(&broker),
      tag_(std::move(tag)),
      syslogSockets_(std::move(syslogSockets)),
      inFlight_(std::make_shared<InFlight>(settings.web_max_requests)) {}

void MetricsHandler::refuse(http::ResponseWriter& out, const http::Request&) const {
  inFlight_->noteRefusal();
  out.setHeader("Retry-After", "1");
  answerPlain(out, 503,
              "too many scrapes in flight (" + std::to_string(inFlight_->limit) + "); try again later");
}

void MetricsHandler::operator()(http::ResponseWriter& out, const http::Request& request) const {
  const auto start = std::chrono::steady_clock::now();
  // A flood must not reach the broker, the logger or the descriptors: over the cap, a scrape is
  // answered at once and the client may ask again.
  if (!inFlight_->enter()) return refuse(out, request);
  struct Leave {
    InFlight& inFlight;
    ~Leave() { inFlight.leave(); }
  } leave{*inFlight_};

  log::ProcessLog& processLog = log::ProcessLog::instance();
  // Logging to standard error, the scrape neither needs nor touches a system logger.
  if (settings_->log_target == "syslog") {
    auto writer = log::openSyslogWriter(syslogPriority, tag_, syslogSockets_);
    if (!writer) {
      processLog.writeLine(writer.error());
      answerPlain(out, 503, writer.error().message);
      return;
    }
    processLog.setDestination(*writer);
  }

  const broker::CancelCheck clientGone = [&out] { return out.clientGone(); };
  const auto deadline = scrapeDeadline(request, *settings_, start);
  const PageRequest asked{*settings_,
                          {.pageSize = settings_->broker_page_size, .columns = settings_->broker_columns},
                          clientGone,
                          deadline ? &*deadline : nullptr};
  auto items = fetchEveryPage(*broker_, asked);
  if (!items) {
    const Error& error = items.error();
    switch (error.kind) {
      case ErrorKind::cancelled:
        // Nobody is left to answer: the thread and its connection end here.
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
      case ErrorKind::logger:
        processLog.writeLine(error);
        answerPlain(out, 503, error.message);
        return;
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

  out.setHeader("Content-Type", metricsContentType);
  auto writeLines = [&items](http::ResponseWriter& to) {
    std::string line;
    for (const listing::QueueItem& item : *items) {
      line = listing::formatMetricLine(item);
      line += '\n';
      static_cast<void>(to.write(line));
    }
  };
  if (!acceptsGzip(request)) {
    writeLines(out);
    return;
  }
  GzipAnswer packed(out);
  writeLines(packed);
  static_cast<void>(packed.finish());
}

}  // namespace quenlor
