// Start-up: read the command line, wire the two routes, serve until the server fails.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ascii_case.hpp"
#include "base/open_files_limit.hpp"
#include "base/quote_text.hpp"
#include "base/termination_watch.hpp"
#include "base/write_all.hpp"
#include "broker/broker_url.hpp"
#include "broker/error_text.hpp"
#include "broker/queue_query.hpp"
#include "exporter_metrics/build_revision.hpp"
#include "exporter_metrics/exporter_metrics.hpp"
#include "http/server.hpp"
#include "log/process_log.hpp"
#include "log/program_tag.hpp"
#include "log/syslog_writer.hpp"
#include "scrape/metrics_handler.hpp"
#include "settings.hpp"
#include "web/web_config_store.hpp"
#include "welcome.hpp"

namespace {

// A -url (or a fallback) that no scrape could ever use (no scheme, another scheme than http or
// https, no host, or text that is no URL) stops the start, as an impossible listen address does. The
// message names the option and shows the URL with its password masked.
quenlor::Expected<void> checkBrokerUrl(std::string_view option, const std::string& url) {
  using namespace quenlor;
  const auto refused = [option, &url](const std::string& why) {
    return Error{ErrorKind::config,
                 "-" + std::string(option) + " " + quoteText(broker::maskPassword(url)) + ": " + why};
  };
  const auto isWebScheme = [](std::string_view scheme) {
    return equalsNoCase(scheme, "http") || equalsNoCase(scheme, "https");
  };
  // "rabbit:15672" would read as the scheme "rabbit": the operator meant a host and a port.
  if (url.find("://") == std::string::npos &&
      !(broker::BrokerUrl::hasScheme(url) && isWebScheme(url.substr(0, url.find(':'))))) {
    return refused(url.empty() ? "no scheme; write \"http://HOST:15672\""
                               : "no scheme; write " + quoteText("http://" + url));
  }
  auto parsed = broker::BrokerUrl::parse(url);
  if (!parsed) return refused(parsed.error().message);
  if (!isWebScheme(parsed->scheme()))
    return refused("unsupported protocol scheme " + quoteText(parsed->scheme()) + "; only http and https");
  if (!parsed->hasHost()) return refused("no host in URL");
  return {};
}

// With the nodes' own endpoints as the source, the management API is not asked: the options that only
// shape that request say nothing, and an operator who gave them should hear so.
std::string unusedManagementOptions(const quenlor::Settings& settings) {
  const quenlor::Settings defaults;
  std::vector<std::string> given;
  if (settings.url != defaults.url) given.emplace_back("-url");
  if (!settings.broker_fallback_url.empty()) given.emplace_back("-broker.fallback-url");
  if (settings.broker_page_size != defaults.broker_page_size) given.emplace_back("-broker.page-size");
  if (settings.broker_columns != defaults.broker_columns) given.emplace_back("-broker.columns");
  if (given.empty()) return {};
  std::string line;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (i > 0) line += i + 1 == given.size() ? " and " : ", ";
    line += given[i];
  }
  return line + (given.size() == 1 ? " is" : " are") + " not used";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlor;
  // First, before any thread: SIGTERM waits until the log has handed on what it holds, for at most
  // the bound the other exits give it.
  const TerminationWatch termination([] { log::ProcessLog::instance().drain(log::ProcessLog::exitWait); });
  log::ProcessLog& processLog = log::ProcessLog::instance();
  StartRequest start = parseSettings(argc, argv);
  if (const auto* stop = std::get_if<StopBeforeStart>(&start)) {
    writeAll(STDERR_FILENO, stop->standardError);
    processLog.drain(log::ProcessLog::exitWait);
    return stop->exitStatus;
  }
  Settings& settings = std::get<Settings>(start);
  // A configuration that cannot be used stops the start, like a bad command line.
  if (!settings.password_file.empty()) {
    auto password = readPasswordFile(settings.password_file);
    if (!password) {
      processLog.writeLine(password.error());
      processLog.drain(log::ProcessLog::exitWait);
      return 2;
    }
    settings.password = std::move(*password);
  }
  if (auto raised = raiseOpenFilesLimit(); !raised) processLog.writeLine(raised.error());

  // The broker transport initialises libcurl, which must happen before any other thread starts.
  broker::BrokerClient broker({},
                              broker::BrokerTls{.caFile = settings.broker_ca_file,
                                                .certFile = settings.broker_cert_file,
                                                .keyFile = settings.broker_key_file,
                                                .serverName = settings.broker_server_name,
                                                .insecureSkipVerify = settings.broker_insecure_skip_verify});
  // The broker's address and TLS files, checked once here so a mistake does not wait for a scrape.
  if (auto usable = checkBrokerUrl("url", settings.url); !usable) {
    processLog.writeLine(usable.error());
    return 2;
  }
  for (const std::string& fallback : settings.broker_fallback_url) {
    if (auto usable = checkBrokerUrl("broker.fallback-url", fallback); !usable) {
      processLog.writeLine(usable.error());
      return 2;
    }
  }
  for (const std::string& endpoint : settings.broker_metrics_url) {
    if (auto usable = checkBrokerUrl("broker.metrics-url", endpoint); !usable) {
      processLog.writeLine(usable.error());
      return 2;
    }
  }
  if (!settings.broker_metrics_url.empty()) {
    if (const std::string unused = unusedManagementOptions(settings); !unused.empty())
      processLog.writeLine("-broker.metrics-url: the counts come from the nodes' Prometheus endpoints, so " +
                           unused);
  }
  if (auto readable = checkBrokerTlsFiles(settings); !readable) {
    processLog.writeLine(readable.error());
    return 2;
  }
  if (settings.broker_insecure_skip_verify)
    processLog.writeLine("-broker.insecure-skip-verify: the broker's certificate is not checked");
  const std::string tag = log::programTag(argc > 0 ? argv[0] : "");

  // The exporter's own metrics, when asked for: made before any loop runs, and read from then on
  // by every loop's scrapes.
  std::shared_ptr<exporter_metrics::ExporterMetrics> ownMetrics;
  if (settings.web_exporter_metrics) {
    ownMetrics =
        std::make_shared<exporter_metrics::ExporterMetrics>(version, exporter_metrics::buildRevision());
    std::vector<std::string> endpoints;
    for (const std::string& endpoint : settings.broker_metrics_url)
      endpoints.push_back(broker::maskPassword(endpoint));
    ownMetrics->expectEndpoints(std::move(endpoints));
  }
  // The welcome page is served on the event loop, and so is a scrape: it waits for its broker
  // on the loop too, and is refused at once at the cap on scrapes in flight.
  http::RouteTable routes;
  routes.handleSubtree("/", rootHandler);
  routes.handleExactAsync(
      "/metrics", scrape::MetricsHandler(settings, broker, tag, log::systemSyslogSockets(), ownMetrics));

  // TLS and basic authentication for the listener, when the operator configured them.
  http::PolicySource policy;
  if (!settings.web_config_file.empty()) {
    auto store = web::WebConfigStore::open(settings.web_config_file);
    if (!store) {
      processLog.writeLine(store.error());
      processLog.drain(log::ProcessLog::exitWait);
      return 2;
    }
    policy = (*store)->policySource();
  }

  http::ServerOptions options;
  options.readHeaderTimeout = settings.web_read_header_timeout;
  options.idleTimeout = settings.web_idle_timeout;
  options.maxConnections = static_cast<std::size_t>(settings.web_max_connections);
  options.errorLog = [&processLog](const std::string& line) { processLog.writeLine(line); };
  auto server =
      http::Server::listen(settings.listen_port, std::move(routes), std::move(policy), std::move(options));
  if (!server) {
    processLog.writeLine(server.error());
    processLog.drain(log::ProcessLog::exitWait);
    // An address that can never work is the operator's to mend: no supervisor should retry it.
    return server.error().kind == ErrorKind::config ? 2 : 1;
  }
  if (ownMetrics) ownMetrics->watchConnections((*server)->connections());
  processLog.writeLine((*server)->serve());
  // The event loops may still be mid-scrape on the broker client and the log: end the process
  // without running destructors under them, once the log's writer has handed on what is queued
  // (for at most a bound). A server that stopped is a failure, for a supervisor to restart.
  processLog.drain(log::ProcessLog::exitWait);
  std::_Exit(1);
}
