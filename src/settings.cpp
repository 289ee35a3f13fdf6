#include "settings.hpp"

#include <string.h>

#include "base/duration_text.hpp"
#include "base/quote_text.hpp"
#include "base/whole_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace quenlor {

namespace {

// An option holds text, a count, a duration, a switch, one of a few words or a list of texts; the
// listing names the kind, as "string", "int" or "duration", a switch by its name alone, and a choice
// and a list as "string". Exactly one of text, count, duration, flag, target and list is set. A
// count may be bounded; a choice lists its words in choices, in the order of its enum's values, and
// any other value is a bad command line. Each occurrence of a list option adds one text to it,
// where every other option keeps its last value.
struct OptionDefinition {
  std::string_view name;
  std::string Settings::*text;
  long Settings::*count;
  std::string_view usage;
  std::chrono::nanoseconds Settings::*duration = nullptr;
  bool Settings::*flag = nullptr;
  long least = 0;
  long most = std::numeric_limits<long>::max();
  std::span<const std::string_view> choices = {};
  LogTarget Settings::*target = nullptr;
  std::vector<std::string> Settings::*list = nullptr;
};

// In the order of LogTarget's values.
constexpr std::array<std::string_view, 2> logTargetNames{"syslog", "stderr"};

// In the order they are defined; the usage listing sorts them by name.
constexpr std::array<OptionDefinition, 30> options{{
    {"listen-port", &Settings::listen_port, nullptr, "specify listen port for exporter"},
    {"url", &Settings::url, nullptr, "specify your rmq api url"},
    {"username", &Settings::username, nullptr, "specify user for rmq authentication"},
    {"password", &Settings::password, nullptr, "specify password for rmq authentication"},
    {"consumer", &Settings::consumer, nullptr, "specify consumer name in rmq"},
    {"password-file", &Settings::password_file, nullptr,
     "specify a file that holds the password for rmq authentication"},
    {"web.config.file", &Settings::web_config_file, nullptr,
     "specify a web configuration file for TLS and basic authentication"},
    {"web.max-requests", nullptr, &Settings::web_max_requests,
     "specify the most scrapes in flight at once; 0 means no limit"},
    {"web.read-header-timeout", nullptr, nullptr,
     "specify how long a client may take for its TLS handshake and request head; 0 means no limit",
     &Settings::web_read_header_timeout},
    {"web.idle-timeout", nullptr, nullptr,
     "specify how long an idle keep-alive connection is kept open; 0 means no limit",
     &Settings::web_idle_timeout},
    {"web.max-connections", nullptr, &Settings::web_max_connections,
     "specify the most client connections held at once; 0 means no limit"},
    {"web.exporter-metrics", nullptr, nullptr,
     "append the exporter's own metrics to the answer of every successful scrape", nullptr,
     &Settings::web_exporter_metrics},
    {.name = "log.target",
     .text = nullptr,
     .count = nullptr,
     .usage = "specify where the log goes: syslog or stderr",
     .choices = logTargetNames,
     .target = &Settings::log_target},
    {"broker.page-size", nullptr, &Settings::broker_page_size,
     "specify how many queues the broker lists a page, 1 to 500; without it the broker's own page size",
     nullptr, nullptr, 1, 500},
    {"broker.columns", nullptr, nullptr, "ask the broker only for the name, node and consumers of each queue",
     nullptr, &Settings::broker_columns},
    {"scrape.timeout-offset", nullptr, nullptr,
     "specify how much earlier than the collector's scrape timeout a scrape gives up",
     &Settings::scrape_timeout_offset},
    {"broker.max-queues", nullptr, &Settings::broker_max_queues,
     "specify the most queues one scrape takes in across all pages; 0 means no limit"},
    {"broker.ca-file", &Settings::broker_ca_file, nullptr,
     "specify a PEM file of the authorities that sign the broker's certificate, trusted instead of the "
     "system's"},
    {"broker.cert-file", &Settings::broker_cert_file, nullptr,
     "specify a PEM client certificate for the broker, with -broker.key-file"},
    {"broker.key-file", &Settings::broker_key_file, nullptr, "specify the PEM key of -broker.cert-file"},
    {"broker.server-name", &Settings::broker_server_name, nullptr,
     "specify the name the broker's certificate must hold when -url names an address; also sent in SNI"},
    {"broker.insecure-skip-verify", nullptr, nullptr, "do not check the broker's certificate; for tests only",
     nullptr, &Settings::broker_insecure_skip_verify},
    {"scrape.timeout", nullptr, nullptr,
     "specify how long a scrape may take when the collector does not say; the shorter of the two otherwise; "
     "0 means no limit",
     &Settings::scrape_timeout},
    {.name = "broker.fallback-url",
     .text = nullptr,
     .count = nullptr,
     .usage =
         "specify a further rmq api url of the same cluster, tried in order after -url when it cannot be "
         "reached; each one given adds one",
     .list = &Settings::broker_fallback_url},
    {"broker.vhost", &Settings::broker_vhost, nullptr, "specify the one vhost whose queues are listed"},
    {"metric.vhost-label", nullptr, nullptr, "add the label vhost to every queue's line", nullptr,
     &Settings::metric_vhost_label},
    {.name = "broker.metrics-url",
     .text = nullptr,
     .count = nullptr,
     .usage = "specify a node's Prometheus endpoint to read the counts from instead of the rmq api; each one "
              "given adds one",
     .list = &Settings::broker_metrics_url},
    {"broker.metrics-credentials", nullptr, nullptr,
     "send -username and -password to the Prometheus endpoints too", nullptr,
     &Settings::broker_metrics_credentials},
    {"scrape.max-bytes", nullptr, &Settings::scrape_max_bytes,
     "specify the most bytes of queues one scrape holds; 0 means no limit"},
    {"scrape.max-bytes-in-flight", nullptr, &Settings::scrape_max_bytes_in_flight,
     "specify the most bytes of queues all scrapes in flight hold, a shared read counted once; 0 means no "
     "limit"},
}};

// Options that name a file: an empty path would quietly mean none (or the default password).
constexpr std::array<std::string Settings::*, 4> fileOptions{
    &Settings::password_file, &Settings::broker_ca_file, &Settings::broker_cert_file,
    &Settings::broker_key_file};

// A count is decimal digits with an optional plus sign, 0 or more; the error is the reason.
std::optional<std::string_view> parseCount(std::string_view text, long& count) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    // A minus sign makes a number, just not one this option takes.
    if (digits.size() > 1 && digits.front() == '-' &&
        digits.find_first_not_of("0123456789", 1) == std::string_view::npos)
      return "value out of range";
    return "parse error";
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (error != std::errc{} || end != digits.data() + digits.size()) return "value out of range";
  return std::nullopt;
}

// A duration as parseDuration reads it, not below zero; the error is the reason.
std::optional<std::string_view> parseNonNegativeDuration(std::string_view text,
                                                         std::chrono::nanoseconds& duration) {
  const auto parsed = parseDuration(text);
  if (!parsed) return "parse error";
  if (parsed->count() < 0) return "value out of range";
  duration = *parsed;
  return std::nullopt;
}

// "a, b or c".
std::string joinChoices(std::span<const std::string_view> choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += choices[i];
  }
  return text;
}

// A switch's value as the flag grammar spells one; the error is the reason.
std::optional<std::string_view> parseSwitch(std::string_view text, bool& on) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), text) != yes.end()) {
    on = true;
    return std::nullopt;
  }
  if (std::find(no.begin(), no.end(), text) != no.end()) {
    on = false;
    return std::nullopt;
  }
  return "parse error";
}

const OptionDefinition* findOption(std::string_view name) {
  for (const OptionDefinition& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// A password is a line, not a document; the cap also keeps a huge file from being held.
constexpr std::size_t largestPasswordFile = 4096;

// Room for a bundle of every public authority and a few of one's own.
constexpr std::size_t largestPemFile = 8 << 20;

Error badCommandLine(std::string message) {
  return Error{ErrorKind::config, std::move(message)};
}

// What is left after the options: the service takes no arguments, and one left over is most often
// an option that lost its way (a value after a switch). `afterSwitch` names the switch given just
// before them without "=", if one was; the hint is given when the first left over is a value for it.
Error leftOverArguments(std::span<const std::string_view> rest, std::string_view afterSwitch) {
  std::string message =
      rest.size() == 1 ? "unexpected argument after the options:" : "unexpected arguments after the options:";
  for (const std::string_view argument : rest) {
    message += ' ';
    message += quoteText(argument);
  }
  if (bool on = false; !afterSwitch.empty() && !parseSwitch(rest.front(), on)) {
    message += "; -" + std::string(afterSwitch) + " is a switch and takes no separate value: write -" +
               std::string(afterSwitch) + "=" + std::string(rest.front());
  }
  return badCommandLine(std::move(message));
}

}  // namespace

Expected<ParsedArguments> parseArguments(const std::vector<std::string_view>& arguments) {
  ParsedArguments parsed;
  bool passwordFileGiven = false;
  std::string_view switchAlone;  // a switch given without "=" as the last argument so far
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string_view argument = arguments[next];
    // A lone "-" or a word without a leading hyphen ends the options, "--" too; the service takes
    // no arguments, so anything after them is refused below.
    if (argument.size() < 2 || argument[0] != '-') break;
    if (argument == "--") {
      ++next;
      switchAlone = {};
      break;
    }
    const std::size_t argumentIndex = next++;

    const std::size_t hyphens = argument[1] == '-' ? 2 : 1;
    std::string_view name = argument.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return badCommandLine("bad flag syntax: " + std::string(argument));
    }

    bool hasValue = false;
    std::string_view value;
    ParsedArguments::ValuePosition position{argumentIndex, 0};
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      position.offset = hyphens + equals + 1;
      name = name.substr(0, equals);
    }

    const OptionDefinition* option = findOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        parsed.help = true;
        return parsed;
      }
      return badCommandLine("flag provided but not defined: -" + std::string(name));
    }

    switchAlone = {};
    if (option->flag != nullptr) {
      // A switch never takes the next argument: alone it means on.
      bool on = true;
      if (hasValue) {
        if (auto reason = parseSwitch(value, on)) {
          return badCommandLine("invalid boolean value " + quoteText(value) + " for -" + std::string(name) +
                                ": " + std::string(*reason));
        }
      } else {
        switchAlone = option->name;
      }
      parsed.settings.*(option->flag) = on;
      continue;
    }
    if (!hasValue) {
      // The next argument is the value, whatever it looks like.
      if (next == arguments.size()) {
        return badCommandLine("flag needs an argument: -" + std::string(name));
      }
      position = {next, 0};
      value = arguments[next++];
    }
    std::optional<std::string_view> reason;
    if (option->count != nullptr) {
      long& count = parsed.settings.*(option->count);
      reason = parseCount(value, count);
      if (!reason && (count < option->least || count > option->most)) reason = "value out of range";
    } else if (option->duration != nullptr) {
      reason = parseNonNegativeDuration(value, parsed.settings.*(option->duration));
    } else if (option->target != nullptr) {
      const auto chosen = std::find(option->choices.begin(), option->choices.end(), value);
      if (chosen == option->choices.end()) {
        return badCommandLine("invalid value " + quoteText(value) + " for flag -" + std::string(name) +
                              ": not one of " + joinChoices(option->choices));
      }
      parsed.settings.*(option->target) = static_cast<LogTarget>(chosen - option->choices.begin());
    } else if (option->list != nullptr) {
      if (value.empty())
        return badCommandLine("invalid value \"\" for flag -" + std::string(name) + ": empty URL");
      (parsed.settings.*(option->list)).emplace_back(value);
    } else {
      parsed.settings.*(option->text) = std::string(value);
    }
    if (reason) {
      return badCommandLine("invalid value " + quoteText(value) + " for flag -" + std::string(name) + ": " +
                            std::string(*reason));
    }
    if (option->text == &Settings::password) parsed.passwordValues.push_back(position);
    if (option->text != nullptr && value.empty() &&
        std::find(fileOptions.begin(), fileOptions.end(), option->text) != fileOptions.end()) {
      return badCommandLine("invalid value \"\" for flag -" + std::string(name) + ": empty path");
    }
    if (option->text == &Settings::password_file) passwordFileGiven = true;
    // No vhost has an empty name: an empty value would quietly mean every vhost.
    if (option->text == &Settings::broker_vhost && value.empty())
      return badCommandLine("invalid value \"\" for flag -" + std::string(name) + ": empty vhost name");
  }
  if (next < arguments.size()) {
    return leftOverArguments(std::span(arguments).subspan(next), switchAlone);
  }
  // Two sources for one secret would leave the operator guessing which one is used.
  if (passwordFileGiven && !parsed.passwordValues.empty()) {
    return badCommandLine("flags -password and -password-file cannot be used together");
  }
  // A certificate without its key, or a key without its certificate, cannot be presented.
  if (parsed.settings.broker_cert_file.empty() != parsed.settings.broker_key_file.empty()) {
    return badCommandLine("flags -broker.cert-file and -broker.key-file must be given together");
  }
  return parsed;
}

std::string_view logTargetName(LogTarget target) {
  return logTargetNames[static_cast<std::size_t>(target)];
}

std::string usageText(std::string_view program) {
  std::array<OptionDefinition, options.size()> sorted = options;
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDefinition& a, const OptionDefinition& b) { return a.name < b.name; });
  const Settings defaults;
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const OptionDefinition& option : sorted) {
    text += "  -";
    text += option.name;
    if (option.flag == nullptr) {
      text += option.count != nullptr ? " int" : option.duration != nullptr ? " duration" : " string";
    }
    text += "\n    \t";
    text += option.usage;
    // A zero, empty or false default is not shown; text defaults are quoted, the others are not.
    if (option.flag != nullptr) {
      if (defaults.*(option.flag)) text += " (default true)";
    } else if (option.duration != nullptr) {
      if (const auto byDefault = defaults.*(option.duration); byDefault.count() != 0) {
        text += " (default ";
        text += durationText(byDefault);
        text += ')';
      }
    } else if (option.count != nullptr) {
      if (const long byDefault = defaults.*(option.count); byDefault != 0) {
        text += " (default ";
        text += std::to_string(byDefault);
        text += ')';
      }
    } else if (option.target != nullptr) {
      text += " (default ";
      text += quoteText(logTargetName(defaults.*(option.target)));
      text += ')';
    } else if (option.list != nullptr) {
      // A list is empty until given.
    } else if (const std::string& byDefault = defaults.*(option.text); !byDefault.empty()) {
      text += " (default ";
      text += quoteText(byDefault);
      text += ')';
    }
    text += '\n';
  }
  return text;
}

Expected<std::string> readPasswordFile(const std::string& path) {
  auto read = readWholeFile(path, largestPasswordFile);
  if (!read) return Error{ErrorKind::config, "password file: " + read.error().message};
  std::string& password = *read;
  // One line end, as editors write it on either system.
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  if (password.empty()) return Error{ErrorKind::config, "password file: " + path + ": empty"};
  return std::move(password);
}

namespace {

// The file `option` names can be read now and holds a PEM block. A key file's bytes are a secret:
// they are wiped before they are let go.
Expected<void> checkPemFile(std::string_view option, const std::string& path) {
  auto read = readWholeFile(path, largestPemFile);
  if (!read) return Error{ErrorKind::config, "-" + std::string(option) + ": " + read.error().message};
  std::string& bytes = *read;
  const std::size_t begin = bytes.find("-----BEGIN ");
  const bool block = begin != std::string::npos && bytes.find("-----END ", begin) != std::string::npos;
  ::explicit_bzero(bytes.data(), bytes.size());
  if (!block) return Error{ErrorKind::config, "-" + std::string(option) + ": " + path + ": no PEM block"};
  return {};
}

}  // namespace

Expected<void> checkBrokerTlsFiles(const Settings& settings) {
  const std::pair<std::string_view, const std::string*> files[] = {
      {"broker.ca-file", &settings.broker_ca_file},
      {"broker.cert-file", &settings.broker_cert_file},
      {"broker.key-file", &settings.broker_key_file},
  };
  for (const auto& [option, path] : files) {
    if (path->empty()) continue;
    if (auto checked = checkPemFile(option, *path); !checked) return checked;
  }
  return {};
}

StartRequest parseSettings(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";

  auto result = parseArguments(arguments);
  // The error line and the listing go in one text, so nothing can come between them.
  if (!result) return StopBeforeStart{result.error().message + "\n" + usageText(program), 2};
  ParsedArguments& parsed = *result;
  if (parsed.help) return StopBeforeStart{usageText(program), 0};

  // The process list shows argv to every local user: blank out each password value in place. 'x'
  // rather than NUL keeps the argument count and boundaries that the process list shows.
  for (const ParsedArguments::ValuePosition& at : parsed.passwordValues) {
    char* value = argv[at.argument + 1] + at.offset;
    std::memset(value, 'x', std::strlen(value));
  }
  return std::move(parsed.settings);
}

}  // namespace quenlor
