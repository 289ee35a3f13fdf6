#pragma once
// One scrape of /metrics: system-logger connection, broker query, decode, one line per queue.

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

 private:
  const Settings* settings_;
  broker::BrokerClient* broker_;
  std::string tag_;
  std::vector<log::SyslogSocket> syslogSockets_;
};

}  // namespace quenlor
