#include "web/web_config.hpp"

#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include "base/quote_text.hpp"
#include "web/basic_auth.hpp"

namespace quenlor::web {

namespace {

Error fieldError(std::string_view field, std::string_view cause) {
  std::string message(field);
  if (!message.empty()) message += ": ";
  message += cause;
  return Error{ErrorKind::config, std::move(message)};
}

// A key as it appears in a field name: plain when it reads unambiguously there, else quoted.
std::string shownKey(std::string_view key) {
  bool plain = !key.empty();
  for (const char c : key) plain = plain && c > ' ' && c < 0x7f && c != '.' && c != '"' && c != '\\';
  return plain ? std::string(key) : quoteText(key);
}

std::string fieldOf(std::string_view parent, std::string_view key) {
  return parent.empty() ? shownKey(key) : std::string(parent) + "." + shownKey(key);
}

const char* kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return "a text";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a map";
    default:
      return "nothing";
  }
}

// Null reads as an empty map, as an absent section does.
Expected<void> expectMap(const YAML::Node& node, std::string_view field) {
  if (node.IsMap() || node.IsNull()) return {};
  return fieldError(field, std::string("want a map, got ") + kindOf(node));
}

// Null reads as an empty text.
Expected<std::string> textOf(const YAML::Node& node, std::string_view field) {
  if (node.IsScalar()) return node.Scalar();
  if (node.IsNull()) return std::string();
  return fieldError(field, std::string("want a text, got ") + kindOf(node));
}

// Calls visit(key, value, field) for each entry of a map in file order, after turning away keys that
// are not texts and keys given twice.
template <class Visit>
Expected<void> forEachEntry(const YAML::Node& map, std::string_view field, Visit visit) {
  if (auto isMap = expectMap(map, field); !isMap) return isMap;
  if (map.IsNull()) return {};
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar())
      return fieldError(field, std::string("a key that is ") + kindOf(entry.first));
    const std::string& key = entry.first.Scalar();
    const std::string keyField = fieldOf(field, key);
    if (!seen.insert(key).second) return fieldError(keyField, "given twice");
    if (auto visited = visit(key, entry.second, keyField); !visited) return visited;
  }
  return {};
}

Error unknownField(std::string_view field, std::string_view known) {
  return fieldError(field, std::string("unknown field (known: ") + std::string(known) + ")");
}

// The value a name stands for, or an error that lists the names the field knows.
template <class Enum, std::size_t N>
Expected<Enum> chosen(const std::array<std::pair<std::string_view, Enum>, N>& names, const std::string& field,
                      const std::string& name) {
  std::string known;
  for (const auto& [text, value] : names) {
    if (text == name) return value;
    known += (known.empty() ? "" : ", ") + std::string(text);
  }
  return fieldError(field, "unknown value " + quoteText(name) + " (known: " + known + ")");
}

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuthNames{{
    {"NoClientCert", ClientAuth::none},
    {"RequestClientCert", ClientAuth::request},
    {"RequireAnyClientCert", ClientAuth::requireAny},
    {"VerifyClientCertIfGiven", ClientAuth::verifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::requireAndVerify},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 2> kVersionNames{{
    {"TLS12", TlsVersion::tls12},
    {"TLS13", TlsVersion::tls13},
}};

// The system's OpenSSL refuses the signature algorithms (SHA-1, MD5-SHA1) that TLS 1.0 and 1.1 need,
// so a listener allowing them would only seem to; these names get their own answer.
constexpr std::array<std::string_view, 2> kRefusedVersionNames{"TLS10", "TLS11"};

Expected<TlsVersion> versionOf(const std::string& field, const std::string& name) {
  for (const std::string_view refused : kRefusedVersionNames) {
    if (name == refused) {
      return fieldError(field, name +
                                   " is not offered: TLS 1.0 and 1.1 need signature algorithms the system's "
                                   "OpenSSL refuses (use TLS12 or TLS13)");
    }
  }
  return chosen(kVersionNames, field, name);
}

std::string resolvedPath(const std::filesystem::path& folder, const std::string& path) {
  if (path.empty() || folder.empty() || path.front() == '/') return path;
  return (folder / path).string();
}

Expected<void> readTls(const YAML::Node& node, const std::filesystem::path& folder,
                       std::optional<TlsSettings>& tls) {
  constexpr std::string_view section = "tls_server_config";
  std::string cert, key, ca, clientAuth, minVersion, maxVersion;
  const std::array<std::pair<std::string_view, std::string*>, 6> fields{{
      {"cert_file", &cert},
      {"key_file", &key},
      {"client_ca_file", &ca},
      {"client_auth_type", &clientAuth},
      {"min_version", &minVersion},
      {"max_version", &maxVersion},
  }};
  const auto fieldName = [&](std::string_view name) {
    return std::string(section) + "." + std::string(name);
  };
  std::string firstGiven;  // the first field the section sets, for the message when TLS is not complete
  auto entries = forEachEntry(
      node, section,
      [&](const std::string& name, const YAML::Node& value, const std::string& field) -> Expected<void> {
        for (const auto& [known, target] : fields) {
          if (name != known) continue;
          auto text = textOf(value, field);
          if (!text) return text.error();
          // Left out is the default; given empty is a mistake (a template's blank, a lost variable).
          if (text->empty()) return fieldError(field, "empty (leave the field out for its default)");
          if (firstGiven.empty()) firstGiven = name;
          *target = std::move(*text);
          return {};
        }
        return unknownField(
            field, "cert_file, key_file, client_ca_file, client_auth_type, min_version, max_version");
      });
  if (!entries) return entries;

  TlsSettings settings;
  if (!clientAuth.empty()) {
    auto kind = chosen(kClientAuthNames, fieldName("client_auth_type"), clientAuth);
    if (!kind) return kind.error();
    settings.clientAuth = *kind;
  }
  if (!minVersion.empty()) {
    auto version = versionOf(fieldName("min_version"), minVersion);
    if (!version) return version.error();
    settings.minVersion = *version;
  }
  if (!maxVersion.empty()) {
    auto version = versionOf(fieldName("max_version"), maxVersion);
    if (!version) return version.error();
    settings.maxVersion = *version;
  }
  if (settings.maxVersion && *settings.maxVersion < settings.minVersion) {
    return fieldError(fieldName("max_version"),
                      maxVersion + " is older than min_version " +
                          (minVersion.empty() ? "TLS12 (the default)" : minVersion));
  }

  // An empty section asks for nothing. Settings without a certificate and key would leave the
  // listener on plain HTTP while the operator believes it checks clients.
  if (firstGiven.empty()) return {};
  if (cert.empty() && key.empty()) {
    return fieldError(fieldName("cert_file"),
                      "missing: " + firstGiven +
                          " is given, but without cert_file and key_file the listener "
                          "would speak plain HTTP");
  }
  if (key.empty()) return fieldError(fieldName("cert_file"), "given without key_file");
  if (cert.empty()) return fieldError(fieldName("key_file"), "given without cert_file");
  const bool verifies =
      settings.clientAuth == ClientAuth::verifyIfGiven || settings.clientAuth == ClientAuth::requireAndVerify;
  if (verifies && ca.empty()) {
    return fieldError(fieldName("client_ca_file"), "needed by client_auth_type " + clientAuth);
  }
  // A CA with no client certificate asked for would look like a check that never happens.
  if (!ca.empty() && settings.clientAuth == ClientAuth::none) {
    return fieldError(fieldName("client_ca_file"),
                      "given, but client_auth_type " +
                          (clientAuth.empty() ? "NoClientCert (the default)" : clientAuth) +
                          " asks for no client certificate");
  }
  settings.certFile = resolvedPath(folder, cert);
  settings.keyFile = resolvedPath(folder, key);
  settings.clientCaFile = resolvedPath(folder, ca);
  tls = std::move(settings);
  return {};
}

constexpr int kHighestCost = 16;

// What one check at `cost` takes here: the quickest of three at cost 8, doubled for each step above.
std::string checkTime(int cost) {
  double quickest = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    static_cast<void>(newBcryptHash("", 8));
    quickest =
        std::min(quickest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double seconds = std::ldexp(quickest, cost - 8);
  if (seconds >= 7200) return std::to_string(std::lround(seconds / 3600)) + " hours";
  if (seconds >= 120) return std::to_string(std::lround(seconds / 60)) + " minutes";
  return std::to_string(std::lround(seconds)) + " seconds";
}

Expected<void> readUsers(const YAML::Node& node, std::vector<BasicAuthUser>& users) {
  return forEachEntry(
      node, "basic_auth_users",
      [&](const std::string& name, const YAML::Node& value, const std::string& field) -> Expected<void> {
        auto hash = textOf(value, field);
        if (!hash) return hash.error();
        // The first colon of the credentials ends the user name.
        if (name.empty() || name.find(':') != std::string::npos) {
          return fieldError(field, "a user name is not empty and has no colon");
        }
        const std::optional<int> cost = bcryptCost(*hash);
        if (!cost) return fieldError(field, "not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)");
        // One check would hold a sign-in thread for longer than any collector waits.
        if (*cost > kHighestCost) {
          return fieldError(field, "bcrypt cost " + std::to_string(*cost) + " is above " +
                                       std::to_string(kHighestCost) + ": one check would take about " +
                                       checkTime(*cost));
        }
        users.push_back(BasicAuthUser{name, std::move(*hash)});
        return {};
      });
}

bool isToken(std::string_view name) {
  constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (const char c : name) {
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Headers the service writes itself on some answer: a configured copy would contradict or
// corrupt it (framing, the welcome page's type, the 401's challenge, a redirect's target).
constexpr std::array<std::string_view, 10> kServiceHeaders{
    "Date",
    "Content-Type",
    "Content-Length",
    "Transfer-Encoding",
    "Connection",
    "WWW-Authenticate",
    "Location",
    "Retry-After",
    "Content-Encoding",
    "Vary",
};

// Every answer carries these: bounded so a configuration cannot make each answer huge.
constexpr std::size_t kMostHeaders = 64;
constexpr std::size_t kLargestHeaderBytes = 16 * 1024;

// A field value is visible ASCII, blanks and bytes from 0x80 on; no other control byte.
bool isFieldValue(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

Expected<void> readHeaders(const YAML::Node& node, std::string_view parent, http::HeaderFields& headers) {
  const std::string section = std::string(parent) + ".headers";
  std::size_t bytes = 0;
  return forEachEntry(
      node, section,
      [&](const std::string& name, const YAML::Node& value, const std::string& field) -> Expected<void> {
        auto text = textOf(value, field);
        if (!text) return text.error();
        if (!isToken(name)) return fieldError(field, "not a header name (an HTTP token)");
        for (const std::string_view owned : kServiceHeaders) {
          if (name.size() == owned.size() && ::strncasecmp(name.c_str(), owned.data(), owned.size()) == 0)
            return fieldError(field, "set by the service itself");
        }
        for (const auto& [earlier, ignored] : headers) {
          if (::strcasecmp(name.c_str(), earlier.c_str()) == 0) return fieldError(field, "given twice");
        }
        if (!isFieldValue(*text)) {
          return fieldError(field, "a header value holds no control byte but a tab");
        }
        if (headers.size() == kMostHeaders) {
          return fieldError(section, "more than " + std::to_string(kMostHeaders) + " headers");
        }
        bytes += name.size() + text->size() + 4;  // ": " and CR LF
        if (bytes > kLargestHeaderBytes) {
          return fieldError(field, "the headers come to more than 16 KiB");
        }
        headers.emplace_back(name, std::move(*text));
        return {};
      });
}

Expected<void> readHttp(const YAML::Node& node, http::HeaderFields& headers) {
  constexpr std::string_view section = "http_server_config";
  return forEachEntry(
      node, section,
      [&](const std::string& name, const YAML::Node& value, const std::string& field) -> Expected<void> {
        if (name == "headers") return readHeaders(value, section, headers);
        return unknownField(field, "headers");
      });
}

}  // namespace

std::optional<int> bcryptCost(std::string_view hash) {
  constexpr std::string_view alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (hash.size() != 60 || hash.substr(0, 2) != "$2" ||
      std::string_view("aby").find(hash[2]) == std::string_view::npos || hash[3] != '$' || hash[6] != '$' ||
      hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
    return std::nullopt;
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return std::nullopt;
  if (hash.substr(7).find_first_not_of(alphabet) != std::string_view::npos) return std::nullopt;
  return cost;
}

Expected<WebConfig> parseWebConfig(std::string_view text, std::string_view path) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    // yaml-cpp counts lines and columns from 0.
    return fieldError("", "not YAML: line " + std::to_string(error.mark.line + 1) + ", column " +
                              std::to_string(error.mark.column + 1) + ": " + error.msg);
  }
  WebConfig config;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  try {
    auto read = forEachEntry(
        root, "",
        [&](const std::string& name, const YAML::Node& value, const std::string& field) -> Expected<void> {
          if (name == "tls_server_config") return readTls(value, folder, config.tls);
          if (name == "basic_auth_users") return readUsers(value, config.users);
          if (name == "http_server_config") return readHttp(value, config.headers);
          return unknownField(field, "tls_server_config, basic_auth_users, http_server_config");
        });
    if (!read) return read.error();
  } catch (const YAML::Exception& error) {
    return fieldError("", error.what());
  }
  return config;
}

}  // namespace quenlor::web
