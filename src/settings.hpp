#pragma once
// The command line: the service's options, their parsing, and the usage listing.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quenlor {

// Where the process log goes once a scrape has run: the local system logger, or standard error
// all along.
enum class LogTarget { systemLogger, standardError };

// The option's spelling of a target: "syslog" or "stderr".
std::string_view logTargetName(LogTarget target);

// The fields keep the options' own words in lower case with underscores, so a field is found from
// its option's name.
struct Settings {
  // The listen address, host and port ("host:port", ":9201" for every interface); the option's
  // name says port for historical reasons.
  std::string listen_port = ":9201";
  std::string url = "http://127.0.0.1:15672";
  std::string username = "user";
  std::string password = "trumel";
  // The queue-name filter of the broker's listing (the listing's "name" parameter), not a consumer.
  std::string consumer = "ecallmgr_fs_conferences_shared";
  std::string password_file;    // the password is read from this file at start; empty: none
  std::string web_config_file;  // TLS and basic authentication of the listener; empty: none
  long web_max_requests = 64;   // scrapes in flight at once; 0: no cap
  // The listener's deadlines and bound; zero means none.
  std::chrono::nanoseconds web_read_header_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds web_idle_timeout = std::chrono::minutes(3);
  long web_max_connections = 4096;
  // A successful scrape also responds with the exporter's own metrics after the queue lines.
  bool web_exporter_metrics = false;
  LogTarget log_target = LogTarget::systemLogger;
  // The broker's listing: queues a page (0: the broker's own size), and only the columns the
  // response needs.
  long broker_page_size = 0;
  bool broker_columns = false;
  // The most queue items one scrape takes in across all its pages; 0: no bound.
  long broker_max_queues = 1000000;
  // The most bytes of queues (each one's record, name, node and vhost) one read of the broker holds,
  // and all reads in flight together (a read that scrapes share counts once); 0: no bound.
  long scrape_max_bytes = 256L << 20;
  long scrape_max_bytes_in_flight = 1024L << 20;
  // TLS towards the broker; empty: none. The CA file's authorities are trusted instead of the
  // system's; the client certificate and key come together; the server name is the one the broker's
  // certificate must hold when the URL names an address. libcurl reads the files for every new
  // connection, so a renewed file needs no restart.
  std::string broker_ca_file;
  std::string broker_cert_file;
  std::string broker_key_file;
  std::string broker_server_name;
  bool broker_insecure_skip_verify = false;  // the broker's certificate is not checked at all
  // A collector that says how long it waits gets its response this much before it gives up.
  std::chrono::nanoseconds scrape_timeout_offset = std::chrono::milliseconds(500);
  // How long a scrape may take when its client does not say (with the collector's header, the shorter
  // wins); 0: no limit.
  std::chrono::nanoseconds scrape_timeout = std::chrono::minutes(1);
  // Further management API addresses of the same cluster, tried in order after url when it cannot be
  // reached; each option given adds one.
  std::vector<std::string> broker_fallback_url;
  // Only this vhost's queues are listed; empty: every vhost's.
  std::string broker_vhost;
  // Every line also carries its queue's vhost.
  bool metric_vhost_label = false;
  // Each node's Prometheus endpoint; when any is given, the counts come from them and the management
  // API is not asked. Each option given adds one.
  std::vector<std::string> broker_metrics_url;
  // The management user's credentials go to the endpoints too (credentials in an endpoint's URL
  // always do).
  bool broker_metrics_credentials = false;
};

// A command line that ends the process before it serves: `standardError` goes whole to standard
// error in one write, then the process exits with `exitStatus`.
struct StopBeforeStart {
  std::string standardError;
  int exitStatus;
};

// What a command line asks of the process: serve with these settings, or stop.
using StartRequest = std::variant<Settings, StopBeforeStart>;

// Parses argv once; touches nothing but argv. A help request stops with the usage listing and
// status 0, a bad command line with its error line, the listing and status 2. With settings, the
// password's bytes in argv have been overwritten so the process list does not show it.
StartRequest parseSettings(int argc, char** argv);

// What one command line asks for, decided without touching the process.
struct ParsedArguments {
  // Where a password value sits: the argument (0 is the first after the program path) and the byte
  // at which the value starts; it runs to the end of that argument.
  struct ValuePosition {
    std::size_t argument;
    std::size_t offset;
  };

  bool help = false;  // a help request: nothing else counts
  Settings settings;
  std::vector<ValuePosition> passwordValues;  // every occurrence, so all can be scrubbed
};

// The arguments after the program path, in order. A bad command line is an error of kind config
// whose message is the error line, without its line feed.
Expected<ParsedArguments> parseArguments(const std::vector<std::string_view>& arguments);

// The password held in `path`, a regular file of at most 4 KiB: the file's bytes less one trailing
// line feed or CR LF. A file empty after that is an error. The error (kind config) names the file.
Expected<std::string> readPasswordFile(const std::string& path);

// Whether the broker's TLS files the settings name can be read now and each holds at least one PEM
// block; the first that cannot is an error of kind config that names the option and the file
// ("-broker.ca-file: open /x: no such file or directory"). libcurl reads them again for every new
// connection, so this only keeps a mistake from waiting for the first scrape.
Expected<void> checkBrokerTlsFiles(const Settings& settings);

// "Usage of PROGRAM:" and two lines per option, in ascending byte order of the option names.
std::string usageText(std::string_view program);

}  // namespace quenlor
