// The command line, through a process of its own: exit status, standard error, the parsed values
// and the process's own argument vector afterwards.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote_text.hpp"
#include "settings.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace {

constexpr const char* program = "quenlor-exporter";

const std::string usageListing =
    "Usage of quenlor-exporter:\n"
    "  -broker.ca-file string\n"
    "    \tspecify a PEM file of the authorities that sign the broker's certificate, trusted instead of the "
    "system's\n"
    "  -broker.cert-file string\n"
    "    \tspecify a PEM client certificate for the broker, with -broker.key-file\n"
    "  -broker.columns\n"
    "    \task the broker only for the name, node and consumers of each queue\n"
    "  -broker.fallback-url string\n"
    "    \tspecify a further rmq api url of the same cluster, tried in order after -url when it cannot be "
    "reached; each one given adds one\n"
    "  -broker.insecure-skip-verify\n"
    "    \tdo not check the broker's certificate; for tests only\n"
    "  -broker.key-file string\n"
    "    \tspecify the PEM key of -broker.cert-file\n"
    "  -broker.max-queues int\n"
    "    \tspecify the most queues one scrape takes in across all pages; 0 means no limit (default 1000000)\n"
    "  -broker.metrics-credentials\n"
    "    \tsend -username and -password to the Prometheus endpoints too\n"
    "  -broker.metrics-url string\n"
    "    \tspecify a node's Prometheus endpoint to read the counts from instead of the rmq api; each one "
    "given "
    "adds one\n"
    "  -broker.page-size int\n"
    "    \tspecify how many queues the broker lists a page, 1 to 500; without it the broker's own page size\n"
    "  -broker.server-name string\n"
    "    \tspecify the name the broker's certificate must hold when -url names an address; also sent in SNI\n"
    "  -broker.vhost string\n"
    "    \tspecify the one vhost whose queues are listed\n"
    "  -consumer string\n"
    "    \tspecify consumer name in rmq (default \"ecallmgr_fs_conferences_shared\")\n"
    "  -listen-port string\n"
    "    \tspecify listen port for exporter (default \":9201\")\n"
    "  -log.target string\n"
    "    \tspecify where the log goes: syslog or stderr (default \"syslog\")\n"
    "  -metric.vhost-label\n"
    "    \tadd the label vhost to every queue's line\n"
    "  -password string\n"
    "    \tspecify password for rmq authentication (default \"trumel\")\n"
    "  -password-file string\n"
    "    \tspecify a file that holds the password for rmq authentication\n"
    "  -scrape.max-bytes int\n"
    "    \tspecify the most bytes of queues one scrape holds; 0 means no limit (default 268435456)\n"
    "  -scrape.max-bytes-in-flight int\n"
    "    \tspecify the most bytes of queues all scrapes in flight hold, a shared read counted once; "
    "0 means no limit (default 1073741824)\n"
    "  -scrape.timeout duration\n"
    "    \tspecify how long a scrape may take when the collector does not say; the shorter of the two "
    "otherwise; 0 means no limit (default 1m0s)\n"
    "  -scrape.timeout-offset duration\n"
    "    \tspecify how much earlier than the collector's scrape timeout a scrape gives up (default 500ms)\n"
    "  -url string\n"
    "    \tspecify your rmq api url (default \"http://127.0.0.1:15672\")\n"
    "  -username string\n"
    "    \tspecify user for rmq authentication (default \"user\")\n"
    "  -web.config.file string\n"
    "    \tspecify a web configuration file for TLS and basic authentication\n"
    "  -web.exporter-metrics\n"
    "    \tappend the exporter's own metrics to the answer of every successful scrape\n"
    "  -web.idle-timeout duration\n"
    "    \tspecify how long an idle keep-alive connection is kept open; 0 means no limit (default 3m0s)\n"
    "  -web.max-connections int\n"
    "    \tspecify the most client connections held at once; 0 means no limit (default 4096)\n"
    "  -web.max-requests int\n"
    "    \tspecify the most scrapes in flight at once; 0 means no limit (default 64)\n"
    "  -web.read-header-timeout duration\n"
    "    \tspecify how long a client may take for its TLS handshake and request head; 0 means no limit "
    "(default 10s)\n";

const std::vector<std::string> defaults = {":9201", "http://127.0.0.1:15672", "user", "trumel",
                                           "ecallmgr_fs_conferences_shared"};

struct Finished {
  int exitStatus = -1;
  std::string out;
  std::string err;
  std::string cmdline;  // /proc/PID/cmdline while the driver held on; only when asked for
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read() const { return ends_[0]; }
  int write() const { return ends_[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }

 private:
  void closeEnd(int which) {
    if (ends_[which] >= 0) ::close(ends_[which]);
    ends_[which] = -1;
  }
  int ends_[2];
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs executable with argv[0] = program followed by arguments. With hold, the driver waits after
// printing its values and /proc/PID/cmdline is read before it is let go.
Finished runProgram(const char* executable, const std::vector<std::string>& arguments, bool hold = false) {
  Finished finished;
  Pipe in, out, err;
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  if (hold) envText.emplace_back("SETTINGS_DRIVER_HOLD=1");
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, executable, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << executable;
    return finished;
  }
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  if (!hold) in.closeWrite();

  bool outOpen = true, errOpen = true;
  // Bounded: a driver that hangs is killed after 20 quiet seconds.
  for (int round = 0; (outOpen || errOpen) && round < 10000; ++round) {
    if (hold && in.write() >= 0 && splitLines(finished.out).size() >= 9) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      finished.cmdline.assign(std::istreambuf_iterator<char>(cmdline), {});
      in.closeWrite();
    }
    pollfd fds[2] = {{outOpen ? out.read() : -1, POLLIN, 0}, {errOpen ? err.read() : -1, POLLIN, 0}};
    if (::poll(fds, 2, 20000) <= 0) {
      ADD_FAILURE() << "driver gave no output in time";
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? finished.out : finished.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  finished.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return finished;
}

Finished runDriver(const std::vector<std::string>& arguments, bool hold = false) {
  return runProgram(SETTINGS_DRIVER, arguments, hold);
}

std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& a : arguments) text += " [" + a + "]";
  return text;
}

// The driver's lines from `first` on, for a command line that parses.
void expectParsedValues(const std::vector<std::string>& arguments, std::size_t first,
                        const std::vector<std::string>& values) {
  const Finished finished = runDriver(arguments);
  EXPECT_EQ(finished.exitStatus, 0) << describe(arguments);
  EXPECT_EQ(finished.err, "") << describe(arguments);
  const std::vector<std::string> lines = splitLines(finished.out);
  ASSERT_EQ(lines.size(), 30u) << describe(arguments);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                     lines.begin() + static_cast<std::ptrdiff_t>(first + values.size())),
            values)
      << describe(arguments);
}

TEST(CommandLine, UsageListingIsExact) {
  const Finished finished = runDriver({"-h"});
  EXPECT_EQ(finished.exitStatus, 0);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err, usageListing);
}

TEST(CommandLine, UsageNamesProgramAsInvoked) {
  EXPECT_EQ(quenlor::usageText("./bin/x y").substr(0, 21), "Usage of ./bin/x y:\n ");
}

TEST(CommandLine, HelpRequestsExitZeroWithListingOnly) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},          {"-help"},        {"--h"},    {"--help"},
      {"-help=1"},     {"--h="},         {"-h=x=y"}, {"-url=x", "-help", "-bogus"},
      {"-help", "--"}, {"--help=false"},
  };
  for (const auto& arguments : cases) {
    const Finished finished = runDriver(arguments);
    EXPECT_EQ(finished.exitStatus, 0) << describe(arguments);
    EXPECT_EQ(finished.out, "") << describe(arguments);
    EXPECT_EQ(finished.err, usageListing) << describe(arguments);
  }
}

TEST(CommandLine, BadCommandLinesExitTwoWithErrorLineAndListing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string errorLine;
  };
  const std::vector<Case> cases = {
      {{"-listen-port"}, "flag needs an argument: -listen-port"},
      {{"-url=x", "--password"}, "flag needs an argument: -password"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-URL", "x"}, "flag provided but not defined: -URL"},
      {{"-help-me"}, "flag provided but not defined: -help-me"},
      {{"-url", "x", "-x=-url"}, "flag provided but not defined: -x"},
      {{"---url"}, "bad flag syntax: ---url"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"-bogus", "-h"}, "flag provided but not defined: -bogus"},
      {{"-web.max-requests", "many"}, "invalid value \"many\" for flag -web.max-requests: parse error"},
      {{"--web.max-requests="}, "invalid value \"\" for flag -web.max-requests: parse error"},
      {{"-web.max-requests=1.5"}, "invalid value \"1.5\" for flag -web.max-requests: parse error"},
      {{"-web.max-requests=-1"}, "invalid value \"-1\" for flag -web.max-requests: value out of range"},
      {{"-web.max-requests=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -web.max-requests: value out of range"},
      {{"-web.max-requests"}, "flag needs an argument: -web.max-requests"},
      {{"-web.idle-timeout", "10"}, "invalid value \"10\" for flag -web.idle-timeout: parse error"},
      {{"-web.idle-timeout=1x"}, "invalid value \"1x\" for flag -web.idle-timeout: parse error"},
      {{"-web.read-header-timeout="}, "invalid value \"\" for flag -web.read-header-timeout: parse error"},
      {{"-web.read-header-timeout=-1s"},
       "invalid value \"-1s\" for flag -web.read-header-timeout: value out of range"},
      {{"-web.read-header-timeout=9999999999h"},
       "invalid value \"9999999999h\" for flag -web.read-header-timeout: parse error"},
      {{"-web.max-connections=lots"}, "invalid value \"lots\" for flag -web.max-connections: parse error"},
      {{"-log.target=journal"},
       "invalid value \"journal\" for flag -log.target: not one of syslog or stderr"},
      {{"--log.target", "STDERR"},
       "invalid value \"STDERR\" for flag -log.target: not one of syslog or stderr"},
      {{"-log.target="}, "invalid value \"\" for flag -log.target: not one of syslog or stderr"},
      {{"-log.target=stderr", "-log.target", " syslog"},
       "invalid value \" syslog\" for flag -log.target: not one of syslog or stderr"},
      {{"-log.target"}, "flag needs an argument: -log.target"},
      {{"-broker.page-size=0"}, "invalid value \"0\" for flag -broker.page-size: value out of range"},
      {{"-broker.page-size", "501"}, "invalid value \"501\" for flag -broker.page-size: value out of range"},
      {{"-broker.page-size=-5"}, "invalid value \"-5\" for flag -broker.page-size: value out of range"},
      {{"-broker.page-size=big"}, "invalid value \"big\" for flag -broker.page-size: parse error"},
      {{"-broker.page-size"}, "flag needs an argument: -broker.page-size"},
      {{"-broker.columns=yes"}, "invalid boolean value \"yes\" for -broker.columns: parse error"},
      {{"--broker.columns="}, "invalid boolean value \"\" for -broker.columns: parse error"},
      {{"-broker.columns=tRUE"}, "invalid boolean value \"tRUE\" for -broker.columns: parse error"},
      {{"-scrape.timeout-offset=-1s"},
       "invalid value \"-1s\" for flag -scrape.timeout-offset: value out of range"},
      {{"-scrape.timeout-offset", "1"}, "invalid value \"1\" for flag -scrape.timeout-offset: parse error"},
      {{"-password=x", "-password-file", "/p"}, "flags -password and -password-file cannot be used together"},
      {{"--password-file=/p", "--password", "x"},
       "flags -password and -password-file cannot be used together"},
      {{"-password-file="}, "invalid value \"\" for flag -password-file: empty path"},
      {{"--password-file", ""}, "invalid value \"\" for flag -password-file: empty path"},
      {{"-password-file=/p", "-password-file="}, "invalid value \"\" for flag -password-file: empty path"},
      {{"-broker.max-queues=-1"}, "invalid value \"-1\" for flag -broker.max-queues: value out of range"},
      {{"-broker.max-queues", "1e6"}, "invalid value \"1e6\" for flag -broker.max-queues: parse error"},
      {{"--broker.max-queues="}, "invalid value \"\" for flag -broker.max-queues: parse error"},
      {{"-broker.max-queues=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -broker.max-queues: value out of range"},
      {{"-broker.max-queues"}, "flag needs an argument: -broker.max-queues"},
      {{"-scrape.max-bytes=-1"}, "invalid value \"-1\" for flag -scrape.max-bytes: value out of range"},
      {{"-scrape.max-bytes", "256MiB"}, "invalid value \"256MiB\" for flag -scrape.max-bytes: parse error"},
      {{"-scrape.max-bytes-in-flight"}, "flag needs an argument: -scrape.max-bytes-in-flight"},
      {{"-broker.ca-file="}, "invalid value \"\" for flag -broker.ca-file: empty path"},
      {{"--broker.cert-file", "", "-broker.key-file=/k"},
       "invalid value \"\" for flag -broker.cert-file: empty path"},
      {{"-broker.cert-file=/c", "-broker.key-file="},
       "invalid value \"\" for flag -broker.key-file: empty path"},
      {{"-broker.ca-file"}, "flag needs an argument: -broker.ca-file"},
      {{"-broker.server-name"}, "flag needs an argument: -broker.server-name"},
      {{"-broker.cert-file=/c"}, "flags -broker.cert-file and -broker.key-file must be given together"},
      {{"--broker.key-file", "/k", "-broker.ca-file=/ca"},
       "flags -broker.cert-file and -broker.key-file must be given together"},
      {{"-broker.insecure-skip-verify=yes"},
       "invalid boolean value \"yes\" for -broker.insecure-skip-verify: parse error"},
      {{"-broker.insecure-skip-verify="},
       "invalid boolean value \"\" for -broker.insecure-skip-verify: parse error"},
      {{"-web.exporter-metrics=on"}, "invalid boolean value \"on\" for -web.exporter-metrics: parse error"},
      {{"--web.exporter-metrics="}, "invalid boolean value \"\" for -web.exporter-metrics: parse error"},
      {{"-scrape.timeout=x"}, "invalid value \"x\" for flag -scrape.timeout: parse error"},
      {{"-scrape.timeout", "-1m"}, "invalid value \"-1m\" for flag -scrape.timeout: value out of range"},
      {{"-broker.fallback-url"}, "flag needs an argument: -broker.fallback-url"},
      {{"-broker.fallback-url=http://a", "--broker.fallback-url="},
       "invalid value \"\" for flag -broker.fallback-url: empty URL"},
      {{"-broker.vhost="}, "invalid value \"\" for flag -broker.vhost: empty vhost name"},
      {{"-metric.vhost-label=yes"}, "invalid boolean value \"yes\" for -metric.vhost-label: parse error"},
  };
  for (const Case& c : cases) {
    const Finished finished = runDriver(c.arguments);
    EXPECT_EQ(finished.exitStatus, 2) << describe(c.arguments);
    EXPECT_EQ(finished.out, "") << describe(c.arguments);
    EXPECT_EQ(finished.err, c.errorLine + "\n" + usageListing) << describe(c.arguments);
  }
}

TEST(CommandLine, ValuesAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> values;  // listen_port, url, username, password, consumer
  };
  const std::string consumer = defaults[4];
  const std::vector<Case> cases = {
      {{}, defaults},
      {{"-url=X"}, {":9201", "X", "user", "trumel", consumer}},
      {{"--url=X"}, {":9201", "X", "user", "trumel", consumer}},
      {{"-url", "X"}, {":9201", "X", "user", "trumel", consumer}},
      {{"--url", "X"}, {":9201", "X", "user", "trumel", consumer}},
      {{"-consumer", "a", "--consumer=b"}, {":9201", "http://127.0.0.1:15672", "user", "trumel", "b"}},
      {{"-consumer="}, {":9201", "http://127.0.0.1:15672", "user", "trumel", ""}},
      {{"-username", "-password"}, {":9201", "http://127.0.0.1:15672", "-password", "trumel", consumer}},
      {{"-username", "--", "-url", ""}, {":9201", "", "--", "trumel", consumer}},
      {{"-listen-port=:80=x"}, {":80=x", "http://127.0.0.1:15672", "user", "trumel", consumer}},
      {{"--"}, defaults},
      {{"-url=A", "--"}, {":9201", "A", "user", "trumel", consumer}},
      {{"-url", "--", "--"}, {":9201", "--", "user", "trumel", consumer}},
  };
  for (const Case& c : cases) {
    const Finished finished = runDriver(c.arguments);
    EXPECT_EQ(finished.exitStatus, 0) << describe(c.arguments);
    EXPECT_EQ(finished.err, "") << describe(c.arguments);
    std::vector<std::string> values = splitLines(finished.out);
    values.resize(5);  // the options that take any text
    EXPECT_EQ(values, c.values) << describe(c.arguments);
  }
}

TEST(CommandLine, PasswordFileWebConfigAndScrapeCap) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> values;  // password_file, web_config_file, web_max_requests, log_target
  };
  const std::vector<Case> cases = {
      {{}, {"", "", "64", "syslog"}},
      {{"-web.max-requests", "0"}, {"", "", "0", "syslog"}},
      {{"--web.max-requests=+8", "-web.max-requests=0010"}, {"", "", "10", "syslog"}},
      {{"-password-file", "/run/credentials/pw", "-web.config.file=/etc/web.yml"},
       {"/run/credentials/pw", "/etc/web.yml", "64", "syslog"}},
      {{"-log.target=stderr"}, {"", "", "64", "stderr"}},
      {{"--log.target", "stderr", "-log.target=syslog"}, {"", "", "64", "syslog"}},
      {{"-log.target", "syslog", "--log.target=stderr"}, {"", "", "64", "stderr"}},
  };
  for (const Case& c : cases) expectParsedValues(c.arguments, 5, c.values);
}

TEST(CommandLine, ListenerDeadlinesAndConnectionBound) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> values;  // read-header timeout and idle timeout in ns, max connections
  };
  const std::vector<Case> cases = {
      {{}, {"10000000000", "180000000000", "4096"}},
      {{"-web.read-header-timeout=0", "-web.idle-timeout", "0", "-web.max-connections=0"}, {"0", "0", "0"}},
      {{"--web.read-header-timeout=1m30s", "-web.idle-timeout=500ms"}, {"90000000000", "500000000", "4096"}},
      {{"-web.read-header-timeout=1.5h", "-web.idle-timeout=+2us", "-web.max-connections=16"},
       {"5400000000000", "2000", "16"}},
  };
  for (const Case& c : cases) expectParsedValues(c.arguments, 9, c.values);
}

// The listing's shape and the collector's deadline. A switch takes no separate value (a word after
// it is left over: see LeftOverArgumentsAreABadCommandLine).
TEST(CommandLine, BrokerListingAndScrapeDeadline) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> values;  // page size, columns, timeout offset in ns
    std::string url = "http://127.0.0.1:15672";
  };
  const std::vector<Case> cases = {
      {{}, {"0", "0", "500000000"}},
      {{"-broker.page-size=500", "-broker.columns"}, {"500", "1", "500000000"}},
      {{"--broker.page-size", "1", "--broker.columns=true"}, {"1", "1", "500000000"}},
      {{"-broker.columns", "-url=X"}, {"0", "1", "500000000"}, "X"},
      {{"-broker.columns", "-broker.columns=F"}, {"0", "0", "500000000"}},
      {{"-broker.columns=0", "-broker.columns=1"}, {"0", "1", "500000000"}},
      {{"-broker.columns=FALSE", "-scrape.timeout-offset=0"}, {"0", "0", "0"}},
      {{"-broker.columns=t", "-scrape.timeout-offset", "1.5s"}, {"0", "1", "1500000000"}},
      {{"-broker.columns=True", "-broker.columns=f"}, {"0", "0", "500000000"}},
      {{"-broker.columns=TRUE", "-broker.columns=False"}, {"0", "0", "500000000"}},
      {{"-broker.columns=T"}, {"0", "1", "500000000"}},
  };
  for (const Case& c : cases) {
    expectParsedValues(c.arguments, 12, c.values);
    EXPECT_EQ(splitLines(runDriver(c.arguments).out).at(1), c.url) << describe(c.arguments);
  }
}

// Every fallback given adds one, in order, where every other option keeps its last value; the
// scrape's own deadline and the vhost options.
TEST(CommandLine, FallbacksVhostAndScrapeTimeout) {
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> values;  // scrape timeout in ns, vhost, vhost label, fallbacks
  } cases[] = {
      {{}, {"60000000000", "", "0", ""}},
      {{"-broker.fallback-url", "http://b", "--broker.fallback-url=https://c:15671/x"},
       {"60000000000", "", "0", "http://b https://c:15671/x"}},
      {{"-scrape.timeout=0", "-broker.vhost", "/", "-metric.vhost-label"}, {"0", "/", "1", ""}},
      {{"-scrape.timeout", "1m30s", "-broker.vhost=a", "-broker.vhost=tenant-b", "-metric.vhost-label=false"},
       {"90000000000", "tenant-b", "0", ""}},
  };
  for (const auto& c : cases) expectParsedValues(c.arguments, 22, c.values);
  expectParsedValues({"-broker.metrics-url=http://a:15692", "-broker.metrics-url", "https://u:p@b:15691/x",
                      "-broker.metrics-credentials"},
                     26, {"http://a:15692 https://u:p@b:15691/x", "1"});
}

// The service takes no arguments: whatever is left after the options is named, so an option after a
// stray word is never dropped without a word.
TEST(CommandLine, LeftOverArgumentsAreABadCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string errorLine;
  };
  const std::vector<Case> cases = {
      {{"serve"}, "unexpected argument after the options: \"serve\""},
      {{"-url=A", "serve", "-bogus", "-h"},
       "unexpected arguments after the options: \"serve\" \"-bogus\" \"-h\""},
      {{"--", "-url=X"}, "unexpected argument after the options: \"-url=X\""},
      {{"-url=A", "--", "-username=Y", "-bogus"},
       "unexpected arguments after the options: \"-username=Y\" \"-bogus\""},
      {{"--", "--"}, "unexpected argument after the options: \"--\""},
      {{"-", "-url=X"}, "unexpected arguments after the options: \"-\" \"-url=X\""},
      {{""}, "unexpected argument after the options: \"\""},
      {{"-url=A", "a\nb"}, "unexpected argument after the options: \"a\\nb\""},
      // The value meant for a switch: the config file after it would be dropped otherwise.
      {{"-broker.columns", "false", "-web.config.file", "x"},
       "unexpected arguments after the options: \"false\" \"-web.config.file\" \"x\"; -broker.columns is a "
       "switch and takes no separate value: write -broker.columns=false"},
      {{"--broker.insecure-skip-verify", "true"},
       "unexpected argument after the options: \"true\"; -broker.insecure-skip-verify is a switch and takes "
       "no "
       "separate value: write -broker.insecure-skip-verify=true"},
      {{"-broker.columns=true", "false"}, "unexpected argument after the options: \"false\""},
      {{"-broker.columns", "serve"}, "unexpected argument after the options: \"serve\""},
      {{"-broker.columns", "--", "false"}, "unexpected argument after the options: \"false\""},
      {{"-web.exporter-metrics", "0"},
       "unexpected argument after the options: \"0\"; -web.exporter-metrics is a switch and takes no "
       "separate "
       "value: write -web.exporter-metrics=0"},
  };
  for (const Case& c : cases) {
    const Finished finished = runDriver(c.arguments);
    EXPECT_EQ(finished.exitStatus, 2) << describe(c.arguments);
    EXPECT_EQ(finished.out, "") << describe(c.arguments);
    EXPECT_EQ(finished.err, c.errorLine + "\n" + usageListing) << describe(c.arguments);
  }
}

TEST(CommandLine, BrokerBoundAndTls) {
  struct Case {
    std::vector<std::string> arguments;
    // max queues, CA file, certificate file, key file, server name, insecure-skip-verify
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {{}, {"1000000", "", "", "", "", "0"}},
      {{"-broker.max-queues=0"}, {"0", "", "", "", "", "0"}},
      {{"--broker.max-queues", "+250", "-broker.max-queues=9223372036854775807"},
       {"9223372036854775807", "", "", "", "", "0"}},
      {{"-broker.ca-file", "/etc/ca.pem", "-broker.server-name=rabbit.example"},
       {"1000000", "/etc/ca.pem", "", "", "rabbit.example", "0"}},
      {{"-broker.cert-file=/c.pem", "--broker.key-file", "/k.pem"},
       {"1000000", "", "/c.pem", "/k.pem", "", "0"}},
      {{"-broker.server-name=", "-broker.insecure-skip-verify"}, {"1000000", "", "", "", "", "1"}},
      {{"-broker.insecure-skip-verify", "-broker.insecure-skip-verify=F"}, {"1000000", "", "", "", "", "0"}},
      {{"-broker.insecure-skip-verify=TRUE", "-broker.ca-file=-"}, {"1000000", "-", "", "", "", "1"}},
  };
  for (const Case& c : cases) expectParsedValues(c.arguments, 15, c.values);
}

// Counts of bytes like the other bounds; 0 lifts each.
TEST(CommandLine, ByteBudgets) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> values;  // per scrape, in flight
  };
  const std::vector<Case> cases = {
      {{}, {"268435456", "1073741824"}},
      {{"-scrape.max-bytes=0", "--scrape.max-bytes-in-flight", "0"}, {"0", "0"}},
      {{"-scrape.max-bytes", "+1048576", "-scrape.max-bytes-in-flight=9223372036854775807"},
       {"1048576", "9223372036854775807"}},
  };
  for (const Case& c : cases) expectParsedValues(c.arguments, 28, c.values);
}

// Off by default, so a scrape responds as before; a switch like the others.
TEST(CommandLine, ExporterMetricsSwitch) {
  struct Case {
    std::vector<std::string> arguments;
    std::string on;
  };
  const std::vector<Case> cases = {
      {{}, "0"},
      {{"-web.exporter-metrics"}, "1"},
      {{"--web.exporter-metrics"}, "1"},
      {{"-web.exporter-metrics=true"}, "1"},
      {{"-web.exporter-metrics", "-web.exporter-metrics=F"}, "0"},
      {{"--web.exporter-metrics=0", "-web.exporter-metrics=T"}, "1"},
      {{"-web.exporter-metrics=False", "-broker.columns"}, "0"},
  };
  for (const Case& c : cases) expectParsedValues(c.arguments, 21, {c.on});
}

// The broker's TLS files are read at start and must hold a PEM block; the first that cannot be
// read is named with its option. A key file's content is not in any message.
TEST(BrokerTlsFiles, UnreadableOrNonPemFilesAreRefusedNamingOptionAndFile) {
  const quenlor::testing::TempFolder folder;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string good = folder.write("good.pem", "a bundle may start with text\n" + pem + pem);
  const std::string key =
      folder.write("key.pem", "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n");
  const std::string empty = folder.write("empty.pem", "");
  const std::string der = folder.write("der.crt", std::string("\x30\x82\x01\x0a secret", 11));
  const std::string unended = folder.write("unended.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  const std::string endOnly = folder.write("end.pem", "-----END CERTIFICATE-----\n-----BEGIN X\n");
  const std::string missing = folder / "missing.pem";
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string ca, cert, keyFile;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {good, "", "", ""},
      {good, good, key, ""},
      {"", good, key, ""},
      {missing, "", "", "-broker.ca-file: open " + missing + ": no such file or directory"},
      {empty, "", "", "-broker.ca-file: " + empty + ": no PEM block"},
      {der, "", "", "-broker.ca-file: " + der + ": no PEM block"},
      {unended, "", "", "-broker.ca-file: " + unended + ": no PEM block"},
      {endOnly, "", "", "-broker.ca-file: " + endOnly + ": no PEM block"},
      {fifo, "", "", "-broker.ca-file: " + fifo + ": not a regular file"},
      {folder.path(), "", "", "-broker.ca-file: " + folder.path() + ": not a regular file"},
      {good, missing, key, "-broker.cert-file: open " + missing + ": no such file or directory"},
      {good, good, der, "-broker.key-file: " + der + ": no PEM block"},
      {missing, missing, missing, "-broker.ca-file: open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca + " " + c.cert + " " + c.keyFile);
    quenlor::Settings settings;
    settings.broker_ca_file = c.ca;
    settings.broker_cert_file = c.cert;
    settings.broker_key_file = c.keyFile;
    const auto checked = quenlor::checkBrokerTlsFiles(settings);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().kind, quenlor::ErrorKind::config);
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

TEST(PasswordFile, OneTrailingLineEndIsDropped) {
  const quenlor::testing::TempFolder folder;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {" pass word \r\n", " pass word "},
      {"s3cret\r\n\r\n", "s3cret\r\n"},
      {"s3cret\r", "s3cret\r"},
      {"s3cret\n\r", "s3cret\n\r"},
      {"\n\n", "\n"},
      {std::string(4096, 'p'), std::string(4096, 'p')},
      {std::string(4095, 'p') + "\n", std::string(4095, 'p')},
  };
  for (const auto& [content, password] : cases) {
    SCOPED_TRACE(quenlor::quoteText(content.substr(0, 16)));
    auto read = quenlor::readPasswordFile(folder.write("password", content));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, password);
  }
}

TEST(PasswordFile, WhatIsNotAPasswordIsRefusedNamingTheFile) {
  const quenlor::testing::TempFolder folder;
  const std::string path = folder / "password";
  const std::string fifo = folder / "fifo";
  const std::string loop = folder / "loop";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  struct Case {
    std::optional<std::string> content;  // written to `path` first; none: `file` as it is
    std::string file;
    std::string message;  // after "password file: "
  };
  const std::vector<Case> cases = {
      {"", path, path + ": empty"},
      {"\n", path, path + ": empty"},
      {"\r\n", path, path + ": empty"},
      {std::string(4097, 'p'), path, path + ": larger than 4 KiB"},
      {std::string(4096, 'p') + "\n", path, path + ": larger than 4 KiB"},
      {std::string(10 << 20, 'p'), path, path + ": larger than 4 KiB"},
      // A FIFO without a writer: the open must not wait for one.
      {std::nullopt, fifo, fifo + ": not a regular file"},
      {std::nullopt, "/dev/zero", "/dev/zero: not a regular file"},
      {std::nullopt, folder.path(), folder.path() + ": not a regular file"},
      {std::nullopt, loop, "open " + loop + ": too many levels of symbolic links"},
      {std::nullopt, path + ".missing", "open " + path + ".missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.content) folder.write("password", *c.content);
    auto read = quenlor::readPasswordFile(c.file);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, quenlor::ErrorKind::config);
    EXPECT_EQ(read.error().message, "password file: " + c.message);
  }
}

// The process list must not show the password; every occurrence is blanked, byte for byte.
TEST(CommandLine, PasswordIsScrubbedFromTheProcessList) {
  struct Case {
    std::vector<std::string> arguments;
    std::string password;      // as parsed
    std::string shownCmdline;  // after argv[0] and its NUL; NULs written as '|'
  };
  const std::vector<Case> cases = {
      {{"-password", "s3cret", "-url=u"}, "s3cret", "-password|xxxxxx|-url=u|"},
      {{"-password=s3cret"}, "s3cret", "-password=xxxxxx|"},
      {{"--password=s=3"}, "s=3", "--password=xxx|"},
      {{"--password", "one", "-username=one", "-password=two"},
       "two",
       "--password|xxx|-username=one|-password=xxx|"},
      {{"-password="}, "", "-password=|"},
      {{"-password", "-", "--"}, "-", "-password|x|--|"},
  };
  for (const Case& c : cases) {
    const Finished finished = runDriver(c.arguments, /*hold=*/true);
    EXPECT_EQ(finished.exitStatus, 0) << describe(c.arguments);
    const auto values = splitLines(finished.out);
    ASSERT_GT(values.size(), 3u) << describe(c.arguments);
    EXPECT_EQ(values[3], c.password) << describe(c.arguments);
    std::string shown = finished.cmdline;
    for (char& ch : shown) {
      if (ch == '\0') ch = '|';
    }
    EXPECT_EQ(shown, std::string(program) + "|" + c.shownCmdline) << describe(c.arguments);
  }
}

TEST(CommandLine, QuotingOfDefaultsAndMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"http://127.0.0.1:15672", "\"http://127.0.0.1:15672\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f\xff", 3), "\"\\x01\\x7f\\xff\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x87",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x87\""},  // valid UTF-8 stays
      {"\xc0\xaf|\xed\xa0\x80|\xe2\x82",
       "\"\\xc0\\xaf|\\xed\\xa0\\x80|\\xe2\\x82\""},  // overlong, surrogate, cut short
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quenlor::quoteText(text), quoted);
}

// The service itself, not only its parsing: nothing else reaches standard error first.
TEST(Executable, HelpAndBadCommandLine) {
  const Finished noPassword = runProgram(QUENLOR_EXPORTER, {"-password-file=/nonexistent/pw"});
  EXPECT_EQ(noPassword.exitStatus, 2);
  EXPECT_TRUE(
      std::regex_match(noPassword.err, std::regex("[0-9/]{10} [0-9:]{8} password file: open /nonexistent/pw: "
                                                  "no such file or directory\n")))
      << noPassword.err;
  const Finished help = runProgram(QUENLOR_EXPORTER, {"--help=yes"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usageListing);
  const Finished bad = runProgram(QUENLOR_EXPORTER, {"-consumer=x", "-url"});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag needs an argument: -url\n" + usageListing);
}

// An address in use: one dated line on standard error, and exit status 1, a failure for whoever
// supervises the service.
TEST(Executable, ListenFailureIsOneLogLineAndExitOne) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const Finished finished = runProgram(QUENLOR_EXPORTER, {"-listen-port", listen});
  ::close(taken);
  EXPECT_EQ(finished.exitStatus, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_TRUE(std::regex_match(
      finished.err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp " + listen +
                               ": bind: address already in use\n")))
      << finished.err;
}

// An address that can never work is the operator's to mend: exit 2, so a supervisor does not
// restart the service forever; one that is merely taken stays exit 1 (above).
TEST(Executable, AListenAddressThatCanNeverWorkExitsTwo) {
  const struct {
    std::string address, reason;
  } cases[] = {
      {"9201", "address 9201: missing port in address; write :9201 for every interface"},
      {"rabbit", "address rabbit: missing port in address"},
      {"127.0.0.1:65536", "port 65536 out of range \\(0 to 65535\\)"},
      {"127.0.0.1:no-such-service", "unknown port no-such-service"},
      {"::1:9201", "address ::1:9201: too many colons in address"},
  };
  for (const auto& c : cases) {
    const Finished finished = runProgram(QUENLOR_EXPORTER, {"-listen-port", c.address});
    EXPECT_EQ(finished.exitStatus, 2) << c.address;
    EXPECT_EQ(finished.out, "") << c.address;
    EXPECT_TRUE(std::regex_match(
        finished.err,
        std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} listen tcp " +
                   std::regex_replace(c.address, std::regex("[.:]"), "\\$&") + ": " + c.reason + "\n")))
        << finished.err;
  }
}

// A -url no scrape could use stops the start as an impossible listen address does: one dated line,
// the password masked, exit 2.
TEST(Executable, ABrokerUrlThatCanNeverWorkExitsTwo) {
  const struct {
    std::string url, line;
  } cases[] = {
      {"127.0.0.1:15672", "-url \"127.0.0.1:15672\": no scheme; write \"http://127.0.0.1:15672\""},
      {"rabbit:15672", "-url \"rabbit:15672\": no scheme; write \"http://rabbit:15672\""},
      {"", "-url \"\": no scheme; write \"http://HOST:15672\""},
      {"ftp://rabbit:15672",
       "-url \"ftp://rabbit:15672\": unsupported protocol scheme \"ftp\"; only http and https"},
      {"amqp://u:pw@rabbit",
       "-url \"amqp://u:***@rabbit\": unsupported protocol scheme \"amqp\"; only http and https"},
      {"http://", "-url \"http://\": no host part in the URL"},
      {"https:///api", "-url \"https:///api\": no host in URL"},
      {"http:/rabbit", "-url \"http:/rabbit\": no host in URL"},
      {"http://u:pw@:15672", "-url \"http://u:***@:15672\": no host part in the URL"},
      {"http://rabbit:99999",
       "-url \"http://rabbit:99999\": port number was not a decimal number between 0 and 65535"},
      {"http://[::1", "-url \"http://[::1\": bad IPv6 address"},
      {"http://rabbit/a%zz", "-url \"http://rabbit/a%zz\": invalid URL escape %zz"},
  };
  for (const auto& c : cases) {
    const Finished finished = runProgram(QUENLOR_EXPORTER, {"-url", c.url, "-listen-port", "127.0.0.1:0"});
    EXPECT_EQ(finished.exitStatus, 2) << c.url;
    EXPECT_EQ(finished.out, "") << c.url;
    EXPECT_EQ(splitLines(finished.err).size(), 1u) << finished.err;
    EXPECT_EQ(finished.err.substr(std::min<std::size_t>(20, finished.err.size())), c.line + "\n") << c.url;
  }
  // A fallback is held to the same rule, and named as one.
  const Finished fallback =
      runProgram(QUENLOR_EXPORTER, {"-broker.fallback-url", "http://b:15672", "-broker.fallback-url",
                                    "ftp://u:pw@c", "-listen-port", "127.0.0.1:0"});
  EXPECT_EQ(fallback.exitStatus, 2);
  EXPECT_EQ(
      fallback.err.substr(std::min<std::size_t>(20, fallback.err.size())),
      "-broker.fallback-url \"ftp://u:***@c\": unsupported protocol scheme \"ftp\"; only http and https\n");
}

// The broker's TLS files are checked at start; -broker.insecure-skip-verify is said once at start.
// An impossible listen address after them ends each start, so nothing here keeps serving.
TEST(Executable, BrokerTlsFilesAndTheUncheckedCertificateAtStart) {
  const quenlor::testing::TempFolder folder;
  const std::string ca =
      folder.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string notPem = folder.write("ca.der", "0\x82");
  const std::string listenFailure =
      "listen tcp 9201: address 9201: missing port in address; write :9201 for every "
      "interface";
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> lines;
  } cases[] = {
      {{"-broker.ca-file", folder / "missing"},
       {"-broker.ca-file: open " + (folder / "missing") + ": no such file or directory"}},
      {{"-broker.ca-file=" + notPem}, {"-broker.ca-file: " + notPem + ": no PEM block"}},
      {{"-broker.cert-file=" + ca, "-broker.key-file=" + notPem},
       {"-broker.key-file: " + notPem + ": no PEM block"}},
      {{"-broker.ca-file=" + ca, "-broker.cert-file=" + ca, "-broker.key-file=" + ca}, {listenFailure}},
      {{"-broker.insecure-skip-verify"},
       {"-broker.insecure-skip-verify: the broker's certificate is not checked", listenFailure}},
      {{"-broker.insecure-skip-verify=false"}, {listenFailure}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-listen-port", "9201"});
    const Finished finished = runProgram(QUENLOR_EXPORTER, arguments);
    EXPECT_EQ(finished.exitStatus, 2) << describe(arguments);
    std::vector<std::string> lines = splitLines(finished.err);
    for (std::string& line : lines) {
      EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "))) << line;
      line.erase(0, std::min<std::size_t>(20, line.size()));
    }
    EXPECT_EQ(lines, c.lines) << describe(arguments);
  }
}

}  // namespace
