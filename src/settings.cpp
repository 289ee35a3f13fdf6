#include "settings.hpp"

#include "quote_text.hpp"
#include "write_all.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace quenlor {

namespace {

struct OptionDefinition {
  std::string_view name;
  std::string Settings::*field;
  std::string_view usage;
};

// In the order they are defined; the usage listing sorts them by name.
constexpr std::array<OptionDefinition, 5> options{{
    {"listen-port", &Settings::listen_port, "specify listen port for exporter"},
    {"url", &Settings::url, "specify your rmq api url"},
    {"username", &Settings::username, "specify user for rmq authentication"},
    {"password", &Settings::password, "specify password for rmq authentication"},
    {"consumer", &Settings::consumer, "specify consumer name in rmq"},
}};

const OptionDefinition* findOption(std::string_view name) {
  for (const OptionDefinition& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

ParsedArguments failure(ParsedArguments parsed, std::string message) {
  parsed.outcome = ParsedArguments::Outcome::error;
  parsed.error = std::move(message);
  return parsed;
}

}  // namespace

ParsedArguments parseArguments(const std::vector<std::string_view>& arguments) {
  ParsedArguments parsed;
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string_view argument = arguments[next];
    // A lone "-" or a word without a leading hyphen ends the options; "--" ends them too.
    if (argument.size() < 2 || argument[0] != '-') break;
    if (argument == "--") break;
    const std::size_t argumentIndex = next++;

    const std::size_t hyphens = argument[1] == '-' ? 2 : 1;
    std::string_view name = argument.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(std::move(parsed), "bad flag syntax: " + std::string(argument));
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
        parsed.outcome = ParsedArguments::Outcome::help;
        return parsed;
      }
      return failure(std::move(parsed), "flag provided but not defined: -" + std::string(name));
    }

    if (!hasValue) {
      // The next argument is the value, whatever it looks like.
      if (next == arguments.size()) {
        return failure(std::move(parsed), "flag needs an argument: -" + std::string(name));
      }
      position = {next, 0};
      value = arguments[next++];
    }
    parsed.settings.*(option->field) = std::string(value);
    if (option->field == &Settings::password) parsed.passwordValues.push_back(position);
  }
  return parsed;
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
    text += " string\n    \t";
    text += option.usage;
    const std::string& byDefault = defaults.*(option.field);
    if (!byDefault.empty()) {
      text += " (default ";
      text += quoteText(byDefault);
      text += ')';
    }
    text += '\n';
  }
  return text;
}

void printUsage(std::string_view program) {
  writeAll(STDERR_FILENO, usageText(program));
}

Settings parseSettings(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";

  ParsedArguments parsed = parseArguments(arguments);
  switch (parsed.outcome) {
    case ParsedArguments::Outcome::help:
      printUsage(program);
      std::exit(0);
    case ParsedArguments::Outcome::error:
      // The error line and the listing in one write, so nothing can come between them.
      writeAll(STDERR_FILENO, parsed.error + "\n" + usageText(program));
      std::exit(2);
    case ParsedArguments::Outcome::settings:
      break;
  }

  // The process list shows argv to every local user: blank out each password value in place. 'x'
  // rather than NUL keeps the argument count and boundaries that the process list shows.
  for (const ParsedArguments::ValuePosition& at : parsed.passwordValues) {
    char* value = argv[at.argument + 1] + at.offset;
    std::memset(value, 'x', std::strlen(value));
  }
  return std::move(parsed.settings);
}

}  // namespace quenlor
