// Runs the real command-line parsing in a process of its own, so tests can see exit statuses,
// standard error and the process's own argument vector afterwards. A command line that stops the
// start is handled as the service handles it: its text on standard error, its exit status.
//
// Prints the values, one per line, in the order listen_port, url, username, password, consumer,
// password_file, web_config_file, web_max_requests, log_target, web_read_header_timeout and
// web_idle_timeout (in nanoseconds), web_max_connections, broker_page_size, broker_columns (0 or 1),
// scrape_timeout_offset (in nanoseconds), broker_max_queues, broker_ca_file, broker_cert_file,
// broker_key_file, broker_server_name, broker_insecure_skip_verify and web_exporter_metrics (0 or
// 1), scrape_timeout (in nanoseconds), broker_vhost, metric_vhost_label (0 or 1), and
// broker_fallback_url's entries joined by single spaces, broker_metrics_url's the same, and
// broker_metrics_credentials (0 or 1), scrape_max_bytes and scrape_max_bytes_in_flight. With
// SETTINGS_DRIVER_HOLD set it then waits for end of file on standard input, so a test can read
// /proc/PID/cmdline of the live process before letting it go.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "base/write_all.hpp"
#include "settings.hpp"

int main(int argc, char** argv) {
  const quenlor::StartRequest start = quenlor::parseSettings(argc, argv);
  if (const auto* stop = std::get_if<quenlor::StopBeforeStart>(&start)) {
    quenlor::writeAll(STDERR_FILENO, stop->standardError);
    return stop->exitStatus;
  }
  const quenlor::Settings& settings = std::get<quenlor::Settings>(start);
  std::string out;
  for (const std::string* value :
       {&settings.listen_port, &settings.url, &settings.username, &settings.password, &settings.consumer,
        &settings.password_file, &settings.web_config_file}) {
    out += *value;
    out += '\n';
  }
  out += std::to_string(settings.web_max_requests);
  out += '\n';
  out += quenlor::logTargetName(settings.log_target);
  out += '\n';
  for (const long long number :
       {static_cast<long long>(settings.web_read_header_timeout.count()),
        static_cast<long long>(settings.web_idle_timeout.count()),
        static_cast<long long>(settings.web_max_connections),
        static_cast<long long>(settings.broker_page_size), static_cast<long long>(settings.broker_columns),
        static_cast<long long>(settings.scrape_timeout_offset.count()),
        static_cast<long long>(settings.broker_max_queues)}) {
    out += std::to_string(number);
    out += '\n';
  }
  for (const std::string* value : {&settings.broker_ca_file, &settings.broker_cert_file,
                                   &settings.broker_key_file, &settings.broker_server_name}) {
    out += *value;
    out += '\n';
  }
  out += settings.broker_insecure_skip_verify ? "1\n" : "0\n";
  out += settings.web_exporter_metrics ? "1\n" : "0\n";
  out += std::to_string(settings.scrape_timeout.count()) + "\n";
  out += settings.broker_vhost + "\n";
  out += settings.metric_vhost_label ? "1\n" : "0\n";
  std::string fallbacks;
  for (const std::string& url : settings.broker_fallback_url)
    fallbacks += (fallbacks.empty() ? "" : " ") + url;
  out += fallbacks + "\n";
  std::string endpoints;
  for (const std::string& url : settings.broker_metrics_url)
    endpoints += (endpoints.empty() ? "" : " ") + url;
  out += endpoints + "\n";
  out += settings.broker_metrics_credentials ? "1\n" : "0\n";
  out += std::to_string(settings.scrape_max_bytes) + "\n";
  out += std::to_string(settings.scrape_max_bytes_in_flight) + "\n";
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return 1;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (std::getenv("SETTINGS_DRIVER_HOLD") != nullptr) {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  return 0;
}
