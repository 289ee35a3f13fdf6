#include "web/web_config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include "base/ascii_case.hpp"
#include "base/control_bytes.hpp"
#include "base/duration_text.hpp"
#include "base/http_token.hpp"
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

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> clientAuthNames{{
    {"NoClientCert", ClientAuth::none},
    {"RequestClientCert", ClientAuth::request},
    {"RequireAnyClientCert", ClientAuth::requireAny},
    {"VerifyClientCertIfGiven", ClientAuth::verifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::requireAndVerify},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 2> versionNames{{
    {"TLS12", TlsVersion::tls12},
    {"TLS13", TlsVersion::tls13},
}};

// The system's OpenSSL refuses the signature algorithms (SHA-1, MD5-SHA1) that TLS 1.0 and 1.1 need,
// so a listener allowing them would only seem to; these names get their own response.
constexpr std::array<std::string_view, 2> refusedVersionNames{"TLS10", "TLS11"};

Expected<TlsVersion> versionOf(const std::string& field, const std::string& name) {
  for (const std::string_view refused : refusedVersionNames) {
    if (name == refused) {
      return fieldError(field, name +
                                   " is not offered: TLS 1.0 and 1.1 need signature algorithms the system's "
                                   "OpenSSL refuses (use TLS12 or TLS13)");
    }
  }
  return chosen(versionNames, field, name);
}

std::string resolvedPath(const std::filesystem::path& folder, const std::string& path) {
  if (path.empty() || folder.empty() || path.front() == '/') return path;
  return (folder / path).string();
}

// A list of texts, none empty and none given twice; a list left empty is a mistake, as an empty
// text is.
Expected<std::vector<std::string>> textsOf(const YAML::Node& node, std::string_view field) {
  if (!node.IsSequence() && !node.IsNull()) {
    return fieldError(field, std::string("want a list, got ") + kindOf(node));
  }
  std::vector<std::string> texts;
  for (const auto& item : node) {
    if (!item.IsScalar()) return fieldError(field, std::string("want a list of texts, got ") + kindOf(item));
    const std::string& text = item.Scalar();
    if (text.empty()) return fieldError(field, "an empty entry");
    for (const std::string& earlier : texts) {
      if (earlier == text) return fieldError(field, quoteText(text) + " given twice");
    }
    texts.push_back(text);
  }
  if (texts.empty()) return fieldError(field, "empty (leave the field out for its default)");
  return texts;
}

// true or false, and the other spellings YAML 1.1 has for them (yes, no, on, off).
Expected<bool> booleanOf(const YAML::Node& node, std::string_view field) {
  bool value = false;
  if (node.IsScalar() && YAML::convert<bool>::decode(node, value)) return value;
  if (node.IsScalar()) return fieldError(field, "want true or false, got " + quoteText(node.Scalar()));
  return fieldError(field, std::string("want true or false, got ") + kindOf(node));
}

// The raw texts of the TLS section, checked against each other once all are read.
struct TlsFields {
  std::string certFile, cert, keyFile, key, caFile, ca, clientAuth, minVersion, maxVersion;
  std::vector<std::string> allowedSans, cipherSuites, curves;
  std::optional<bool> preferServerCipherSuites;
  std::string firstGiven;  // the first field the section sets, for the message when TLS is not complete
};

// The section's keys in the format's order: the order the README lists them in.
constexpr std::string_view tlsKeys =
    "cert_file, cert, key_file, key, client_auth_type, client_ca_file, client_ca, client_allowed_sans, "
    "cipher_suites, curve_preferences, min_version, max_version, prefer_server_cipher_suites";

// A path field that holds a PEM text instead is told without echoing it: it may be a key.
bool looksLikePem(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

Expected<std::vector<TlsName>> cipherSuitesOf(const std::vector<std::string>& names,
                                              const std::string& field) {
  std::vector<TlsName> suites;
  for (const std::string& name : names) {
    if (auto suite = cipherSuiteNamed(name)) {
      suites.push_back(*suite);
    } else if (isTls13SuiteName(name)) {
      return fieldError(field, name +
                                   " is a TLS 1.3 suite; those are not configurable (list TLS 1.2 suites "
                                   "only)");
    } else {
      return fieldError(field, "unknown cipher suite " + quoteText(name) +
                                   " (TLS 1.2 suites by their IANA names, such as "
                                   "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256)");
    }
  }
  return suites;
}

Expected<std::vector<TlsName>> curvesOf(const std::vector<std::string>& names, const std::string& field) {
  std::vector<TlsName> curves;
  for (const std::string& name : names) {
    auto curve = curveNamed(name);
    if (!curve) {
      return fieldError(
          field, "unknown curve " + quoteText(name) + " (known: " + std::string(knownCurveNames()) + ")");
    }
    curves.push_back(*curve);
  }
  return curves;
}

// One PEM source from its path and inline fields, of which at most one is given.
Expected<PemSource> pemSourceOf(const std::filesystem::path& folder, std::string_view fileKey,
                                std::string file, std::string_view textKey, std::string text) {
  if (!file.empty() && !text.empty()) {
    return fieldError("tls_server_config." + std::string(textKey),
                      "given beside " + std::string(fileKey) + " (give one of the two)");
  }
  return PemSource{resolvedPath(folder, file), std::move(text)};
}

std::string tlsField(std::string_view name) {
  return "tls_server_config." + std::string(name);
}

// The section as written: each key into its field, with the checks one field needs on its own.
Expected<TlsFields> decodeTls(const YAML::Node& node) {
  TlsFields raw;
  const std::array<std::pair<std::string_view, std::string*>, 9> texts{{
      {"cert_file", &raw.certFile},
      {"cert", &raw.cert},
      {"key_file", &raw.keyFile},
      {"key", &raw.key},
      {"client_auth_type", &raw.clientAuth},
      {"client_ca_file", &raw.caFile},
      {"client_ca", &raw.ca},
      {"min_version", &raw.minVersion},
      {"max_version", &raw.maxVersion},
  }};
  const std::array<std::pair<std::string_view, std::vector<std::string>*>, 3> lists{{
      {"client_allowed_sans", &raw.allowedSans},
      {"cipher_suites", &raw.cipherSuites},
      {"curve_preferences", &raw.curves},
  }};
  auto entries = forEachEntry(
      node, "tls_server_config",
      [&](const std::string& name, const YAML::Node& value, const std::string& field) -> Expected<void> {
        for (const auto& [known, target] : texts) {
          if (name != known) continue;
          auto text = textOf(value, field);
          if (!text) return text.error();
          // Left out is the default; given empty is a mistake (a template's blank, a lost variable).
          if (text->empty()) return fieldError(field, "empty (leave the field out for its default)");
          if (name.ends_with("_file") && looksLikePem(*text)) {
            return fieldError(field, "holds PEM text, not a path (inline PEM goes under " +
                                         name.substr(0, name.size() - 5) + ")");
          }
          if (raw.firstGiven.empty()) raw.firstGiven = name;
          *target = std::move(*text);
          return {};
        }
        for (const auto& [known, target] : lists) {
          if (name != known) continue;
          auto given = textsOf(value, field);
          if (!given) return given.error();
          if (raw.firstGiven.empty()) raw.firstGiven = name;
          *target = std::move(*given);
          return {};
        }
        if (name == "prefer_server_cipher_suites") {
          auto prefer = booleanOf(value, field);
          if (!prefer) return prefer.error();
          if (raw.firstGiven.empty()) raw.firstGiven = name;
          raw.preferServerCipherSuites = *prefer;
          return {};
        }
        return unknownField(field, tlsKeys);
      });
  if (!entries) return entries.error();
  return raw;
}

// Each field's text as the settings it names: the client authentication, versions, suites, curves
// and the PEM sources, read from `folder` when given as files.
Expected<TlsSettings> convertTls(TlsFields& raw, const std::filesystem::path& folder) {
  TlsSettings settings;
  if (!raw.clientAuth.empty()) {
    auto kind = chosen(clientAuthNames, tlsField("client_auth_type"), raw.clientAuth);
    if (!kind) return kind.error();
    settings.clientAuth = *kind;
  }
  if (!raw.minVersion.empty()) {
    auto version = versionOf(tlsField("min_version"), raw.minVersion);
    if (!version) return version.error();
    settings.minVersion = *version;
  }
  if (!raw.maxVersion.empty()) {
    auto version = versionOf(tlsField("max_version"), raw.maxVersion);
    if (!version) return version.error();
    settings.maxVersion = *version;
  }
  if (!raw.cipherSuites.empty()) {
    auto suites = cipherSuitesOf(raw.cipherSuites, tlsField("cipher_suites"));
    if (!suites) return suites.error();
    settings.cipherSuites = std::move(*suites);
  }
  if (!raw.curves.empty()) {
    auto curves = curvesOf(raw.curves, tlsField("curve_preferences"));
    if (!curves) return curves.error();
    settings.curves = std::move(*curves);
  }
  settings.preferServerCipherSuites = raw.preferServerCipherSuites.value_or(true);
  auto cert = pemSourceOf(folder, "cert_file", raw.certFile, "cert", std::move(raw.cert));
  if (!cert) return cert.error();
  auto key = pemSourceOf(folder, "key_file", raw.keyFile, "key", std::move(raw.key));
  if (!key) return key.error();
  auto ca = pemSourceOf(folder, "client_ca_file", raw.caFile, "client_ca", std::move(raw.ca));
  if (!ca) return ca.error();
  settings.clientAllowedSans = raw.allowedSans;
  settings.cert = std::move(*cert);
  settings.key = std::move(*key);
  settings.clientCa = std::move(*ca);
  return settings;
}

// The rules between fields, each a setting that would quietly do less than it says.
Expected<void> checkTls(const TlsFields& raw, const TlsSettings& settings) {
  const auto defaultOr = [](const std::string& given, std::string_view byDefault) {
    return given.empty() ? std::string(byDefault) + " (the default)" : given;
  };
  if (settings.maxVersion && *settings.maxVersion < settings.minVersion) {
    return fieldError(tlsField("max_version"),
                      raw.maxVersion + " is older than min_version " + defaultOr(raw.minVersion, "TLS12"));
  }
  // The suites apply to TLS 1.2 alone: under TLS 1.3 only they would be a check that never runs.
  if (!settings.cipherSuites.empty() && settings.minVersion == TlsVersion::tls13) {
    return fieldError(tlsField("cipher_suites"),
                      "given, but min_version TLS13 leaves no TLS 1.2 for them to apply to");
  }
  // Settings without a certificate and key would leave the listener on plain HTTP while the
  // operator believes it checks clients.
  if (!settings.cert.given() && !settings.key.given()) {
    return fieldError(tlsField("cert_file"),
                      "missing: " + raw.firstGiven +
                          " is given, but without a certificate and key (cert_file or cert, key_file or "
                          "key) the listener would speak plain HTTP");
  }
  if (!settings.key.given()) {
    return fieldError(tlsField(raw.certFile.empty() ? "cert" : "cert_file"), "given without key_file or key");
  }
  if (!settings.cert.given()) {
    return fieldError(tlsField(raw.keyFile.empty() ? "key" : "key_file"), "given without cert_file or cert");
  }
  const PemSource& ca = settings.clientCa;
  const std::string caField = tlsField(ca.file.empty() && !ca.text.empty() ? "client_ca" : "client_ca_file");
  const bool verifies =
      settings.clientAuth == ClientAuth::verifyIfGiven || settings.clientAuth == ClientAuth::requireAndVerify;
  if (verifies && !ca.given()) {
    return fieldError(caField, "needed by client_auth_type " + raw.clientAuth + " (or client_ca, inline)");
  }
  // A CA with no client certificate asked for would look like a check that never happens.
  if (ca.given() && settings.clientAuth == ClientAuth::none) {
    return fieldError(caField, "given, but client_auth_type " + defaultOr(raw.clientAuth, "NoClientCert") +
                                   " asks for no client certificate");
  }
  // Only a certificate that must be sent and must verify can be held to a list of names: under
  // any other kind, a client without one (or with an unchecked one) would pass the list unseen.
  if (!settings.clientAllowedSans.empty() && settings.clientAuth != ClientAuth::requireAndVerify) {
    return fieldError(tlsField("client_allowed_sans"),
                      "given, but client_auth_type " + defaultOr(raw.clientAuth, "NoClientCert") +
                          " lets clients in without a verified certificate (use RequireAndVerifyClientCert)");
  }
  return {};
}

// The section decoded into its fields, converted field by field, then held to the rules between
// fields. An empty section asks for nothing.
Expected<void> readTls(const YAML::Node& node, const std::filesystem::path& folder,
                       std::optional<TlsSettings>& tls) {
  auto raw = decodeTls(node);
  if (!raw) return raw.error();
  auto settings = convertTls(*raw, folder);
  if (!settings) return settings.error();
  if (raw->firstGiven.empty()) return {};
  if (auto checked = checkTls(*raw, *settings); !checked) return checked;
  tls = std::move(*settings);
  return {};
}

constexpr int highestCost = 16;

// What one check at `cost` takes here: the quickest of three at cost 8, doubled for each step above.
std::string checkTime(int cost) {
  double quickest = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    static_cast<void>(bcrypt("", throwawayHash(8)));
    quickest =
        std::min(quickest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Rounded to the unit that matters, then written as every other duration: "32h0m0s", "5m0s".
  const double seconds = std::ldexp(quickest, cost - 8);
  if (seconds >= 7200) return durationText(std::chrono::hours(std::lround(seconds / 3600)));
  if (seconds >= 120) return durationText(std::chrono::minutes(std::lround(seconds / 60)));
  return durationText(std::chrono::seconds(std::lround(seconds)));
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
        if (*cost > highestCost) {
          return fieldError(field, "bcrypt cost " + std::to_string(*cost) + " is above " +
                                       std::to_string(highestCost) + ": one check would take about " +
                                       checkTime(*cost));
        }
        users.push_back(BasicAuthUser{name, std::move(*hash)});
        return {};
      });
}

// Headers the service writes itself on some response: a configured copy would contradict or
// corrupt it (framing, the welcome page's type, the 401's challenge, a redirect's target).
constexpr std::array<std::string_view, 10> serviceHeaders{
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

// Every response carries these: bounded so a configuration cannot make each response huge.
constexpr std::size_t mostHeaders = 64;
constexpr std::size_t largestHeaderBytes = 16 * 1024;

// A field value is visible ASCII, blanks and bytes from 0x80 on; no other control byte.
bool isFieldValue(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (isControlByte(byte) && c != '\t') return false;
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
        if (!isHttpToken(name)) return fieldError(field, "not a header name (an HTTP token)");
        for (const std::string_view owned : serviceHeaders) {
          if (equalsNoCase(name, owned)) return fieldError(field, "set by the service itself");
        }
        for (const auto& [earlier, ignored] : headers) {
          if (equalsNoCase(name, earlier)) return fieldError(field, "given twice");
        }
        if (!isFieldValue(*text)) {
          return fieldError(field, "a header value holds no control byte but a tab");
        }
        if (headers.size() == mostHeaders) {
          return fieldError(section, "more than " + std::to_string(mostHeaders) + " headers");
        }
        bytes += name.size() + text->size() + 4;  // ": " and CR LF
        if (bytes > largestHeaderBytes) {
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
        // Checked, then nothing to do: responses are HTTP/1.1 whatever it says (see WebConfig).
        if (name == "http2") {
          auto http2 = booleanOf(value, field);
          if (!http2) return http2.error();
          return {};
        }
        return unknownField(field, "http2, headers");
      });
}

Expected<void> readRateLimit(const YAML::Node& node, std::optional<RateLimit>& limit) {
  constexpr std::string_view section = "rate_limit";
  RateLimit read;
  auto entries = forEachEntry(
      node, section,
      [&](const std::string& name, const YAML::Node& value, const std::string& field) -> Expected<void> {
        if (name != "interval" && name != "burst") return unknownField(field, "interval, burst");
        auto text = textOf(value, field);
        if (!text) return text.error();
        if (text->empty()) return fieldError(field, "empty (leave the field out for its default)");
        if (name == "interval") {
          const auto interval = parseDuration(*text);
          if (!interval || interval->count() < 0) {
            return fieldError(field, "not a duration of 0 or more: " + quoteText(*text) +
                                         " (write it as 1s, 100ms, 1m; 0 is no limit)");
          }
          read.interval = *interval;
          return {};
        }
        const bool digits = text->find_first_not_of("0123456789") == std::string::npos;
        std::uint64_t burst = 0;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), burst);
        if (!digits || error != std::errc() || end != text->data() + text->size()) {
          return fieldError(field, "not a whole number of 0 or more: " + quoteText(*text));
        }
        read.burst = burst;
        return {};
      });
  if (!entries) return entries;
  if (read.interval.count() == 0) return {};  // no limit
  if (read.burst == 0) {
    return fieldError("rate_limit.burst", "0 lets no request through while interval is " +
                                              durationText(read.interval) + " (give 1 or more)");
  }
  limit = read;
  return {};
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
          if (name == "http_server_config") return readHttp(value, config.headers);
          if (name == "basic_auth_users") return readUsers(value, config.users);
          if (name == "rate_limit") return readRateLimit(value, config.rateLimit);
          return unknownField(field, "tls_server_config, http_server_config, basic_auth_users, rate_limit");
        });
    if (!read) return read.error();
  } catch (const YAML::Exception& error) {
    return fieldError("", error.what());
  }
  return config;
}

}  // namespace quenlor::web
