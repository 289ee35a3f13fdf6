#include "scrape.hpp"

#include <unistd.h>

#include <string_view>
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

// A failed scrape says so: a collector must not take a broken broker for one without queues.
void answerFailure(http::ResponseWriter& out, unsigned status, std::string_view what) {
  out.setStatus(status);
  out.setHeader("Content-Type", "text/plain; charset=utf-8");
  std::string line(what);
  line += '\n';
  out.write(line);
}

// The decode notice goes to standard output in one write, so overlapping scrapes never mix it.
void printDecodeNotice() {
  writeAll(STDOUT_FILENO, printLineText({"Can not unmarshal JSON"}));
}

}  // namespace

MetricsHandler::MetricsHandler(const Settings& settings, broker::BrokerClient& broker, std::string tag,
                               std::vector<log::SyslogSocket> syslogSockets)
    : settings_(&settings),
      broker_(&broker),
      tag_(std::move(tag)),
      syslogSockets_(std::move(syslogSockets)) {}

void MetricsHandler::operator()(http::ResponseWriter& out, const http::Request&) const {
  log::ProcessLog& processLog = log::ProcessLog::instance();

  auto writer = log::openSyslogWriter(syslogPriority, tag_, syslogSockets_);
  if (!writer) {
    processLog.writeLine(writer.error());
    answerFailure(out, 503, writer.error().message);
    return;
  }
  processLog.setDestination(*writer);

  const std::string uri = broker::makeUri(settings_->url, settings_->consumer);
  auto fetched = broker_->fetchQueueListing(uri, settings_->username, settings_->password);
  if (!fetched) {
    processLog.writeLine(fetched.error());
    answerFailure(out, 502, fetched.error().message);
    return;
  }
  if (fetched->status < 200 || fetched->status > 299) {
    const Error error = broker::unexpectedStatusError(*fetched);
    processLog.writeLine(error);
    answerFailure(out, 502, error.message);
    return;
  }

  listing::DecodedListing decoded = listing::decodeQueueListing(fetched->body);
  std::string().swap(fetched->body);  // the listing can be large: drop it before answering
  if (decoded.error) {
    printDecodeNotice();
    if (decoded.syntaxError) {
      answerFailure(out, 502, "the broker's answer is not a queue listing: " + decoded.error->message);
      return;
    }
  }

  out.setHeader("Content-Type", metricsContentType);
  for (const listing::QueueItem& item : decoded.response.Items) {
    std::string line = listing::formatMetricLine(item);
    line += '\n';
    out.write(line);
  }
}

}  // namespace quenlor
