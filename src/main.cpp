// Start-up: read the command line, wire the two routes, serve until the server fails.

#include <cstdlib>
#include <memory>

#include "broker/queue_query.hpp"
#include "http/server.hpp"
#include "log/process_log.hpp"
#include "log/program_tag.hpp"
#include "log/syslog_writer.hpp"
#include "scrape.hpp"
#include "settings.hpp"
#include "welcome.hpp"

int main(int argc, char** argv) {
  using namespace quenlor;
  log::ProcessLog& processLog = log::ProcessLog::instance();
  const Settings settings = parseSettings(argc, argv);

  // The broker transport initialises libcurl, which must happen before any other thread starts.
  broker::BrokerClient broker;
  const std::string tag = log::programTag(argc > 0 ? argv[0] : "");

  http::RouteTable routes;
  routes.handleSubtree("/", rootHandler);
  routes.handleExact("/metrics", MetricsHandler(settings, broker, tag, log::systemSyslogSockets()));

  auto server = http::Server::listen(settings.listen_port, std::move(routes));
  if (!server) {
    processLog.writeLine(server.error());
    return 0;
  }
  processLog.writeLine((*server)->serve());
  // Connection threads may still be mid-scrape on the broker client and the log: end the process
  // without running destructors under them. Every output went straight to its descriptor.
  std::_Exit(0);
}
