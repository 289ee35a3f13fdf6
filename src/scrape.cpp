#include "scrape.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "listing/metric_line.hpp"
#include "listing/queue_listing.hpp"
#include "log/process_log.hpp"
#include "print_line.hpp"
#include "write_all.hpp"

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

// One page of the listing: fetched, its status checked, decoded.
Expected<listing::DecodedListing> fetchPage(broker::BrokerClient& broker, const Settings& settings,
                                            const std::string& uri, const broker::CancelCheck& clientGone) {
  DecoderSink sink;
  auto fetched = broker.fetchQueueListing(uri, settings.username, settings.password, sink, clientGone);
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
                                                         const Settings& settings,
                                                         const broker::CancelCheck& clientGone) {
  // A type error on any page is told once for the scrape; its items are kept.
  bool noticePrinted = false;
  auto noteTypeError = [&](const listing::DecodedListing& page) {
    if (!page.typeError || noticePrinted) return;
    printDecodeNotice();
    noticePrinted = true;
  };
  auto first = fetchPage(broker, settings, broker::makeUri(settings.url, settings.consumer), clientGone);
  if (!first) return first.error();
  noteTypeError(*first);
  std::vector<listing::QueueItem> items = std::move(first->response.Items);

  if (first->page == 1 && first->pageCount && *first->pageCount > 1) {
    std::unordered_set<std::string> written;
    for (const listing::QueueItem& item : items) written.insert(seriesKey(item));
    for (std::int64_t page = 2; page <= *first->pageCount; ++page) {
      auto next =
          fetchPage(broker, settings, broker::makePageUri(settings.url, settings.consumer, page), clientGone);
      if (!next) return next.error();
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
  answerPlain(out, 503, "too many scrapes in flight (" + std::to_string(inFlight_->limit) + "); try again later");
}

void MetricsHandler::operator()(http::ResponseWriter& out, const http::Request& request) const {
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

  auto items = fetchEveryPage(*broker_, *settings_, [&out] { return out.clientGone(); });
  if (!items) {
    const Error& error = items.error();
    switch (error.kind) {
      case ErrorKind::cancelled:
        // Nobody is left to answer: the thread and its connection end here.
        processLog.writeLine({"scrape abandoned: " + error.message});
        out.abandon();
        return;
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
  for (const listing::QueueItem& item : *items) {
    std::string line = listing::formatMetricLine(item);
    line += '\n';
    static_cast<void>(out.write(line));
  }
}

}  // namespace quenlor
