#pragma once
// One scrape of /metrics: system-logger connection, the broker's listing page by page, one line
// per queue, gzip-compressed for a client that accepts it. Scrapes in flight at once are capped; a
// scrape whose client went away stops, and one whose collector said how long it waits ends in time.

#include <memory>
#include <string>
#include <vector>

#include "broker/queue_query.hpp"
#include "http/handler.hpp"
#include "log/syslog_writer.hpp"
#include "settings.hpp"

namespace quenlor {

class MetricsHandler {
 public:
  MetricsHandler(const Settings& settings, broker::BrokerClient& broker, std::string tag,
                 std::vector<log::SyslogSocket> syslogSockets);
  void operator()(http::ResponseWriter& out, const http::Request& request) const;
  // The answer when every scrape slot is taken: 503 at once, the refusal counted for the log.
  void refuse(http::ResponseWriter& out, const http::Request& request) const;

 private:
  struct InFlight;  // shared by every copy of the handler

  const Settings* settings_;
  broker::BrokerClient* broker_;
  std::string tag_;
  std::vector<log::SyslogSocket> syslogSockets_;
  std::shared_ptr<InFlight> inFlight_;
};

}  // namespace quenlor
