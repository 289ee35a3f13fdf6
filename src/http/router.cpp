/*
 * Splits a request target into path and query, decodes and cleans paths, and picks the route for a
 * cleaned path. The two escaping functions go the other way, making text fit for a URL path or for
 * HTML. The string functions share no state, while the route table is a plain vector that the
 * handle functions fill and find() searches.
 */
#include "http/router.hpp"

#include <vector>

#include "base/hex_digits.hpp"
#include "base/url_scheme.hpp"
#include "http/server.hpp"

namespace quenlor::http {

namespace {

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The first '?' splits; later ones stay in the query. "/a?" gives an empty query with hasQuery
// set, which tells it from "/a".
TargetParts splitQuery(std::string_view pathAndQuery) {
  TargetParts parts;
  std::size_t mark = pathAndQuery.find('?');
  parts.path = pathAndQuery.substr(0, mark);
  if (mark != std::string_view::npos) {
    parts.query = pathAndQuery.substr(mark + 1);
    parts.hasQuery = true;
  }
  return parts;
}

}  // namespace

std::optional<TargetParts> splitTarget(std::string_view target) {
  if (!target.empty() && target.front() == '/') return splitQuery(target);
  // Absolute form, as a proxy would send it: routed on its path alone.
  std::size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || !isUrlScheme(target.substr(0, schemeEnd))) return {};
  std::string_view rest = target.substr(schemeEnd + 3);
  std::size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) return TargetParts{};
  return splitQuery(rest.substr(pathStart));
}

bool percentDecode(std::string_view encoded, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c != '%') {
      decoded += c;
      continue;
    }
    // Both digits must lie inside the input: in "%4" index 2 is already past the end. On failure
    // decoded keeps what came before the bad escape.
    if (i + 2 >= encoded.size()) return false;
    int high = hexDigitValue(encoded[i + 1]);
    int low = hexDigitValue(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  // "/a/./b/../c/" collects a and b, drops b at "..", adds c, and becomes "/a/c/".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (std::string_view element : elements) {
    cleaned += '/';
    cleaned += element;
  }
  if (cleaned.empty()) return "/";
  // Judged by the last byte of the input, so "/a/b/.." becomes "/a" without a slash.
  if (path.back() == '/') cleaned += '/';
  return cleaned;
}

// Expects decoded text: '%' is not among the kept bytes, so "%41" would come out as "%2541". '?'
// and '#' are escaped too and cannot end the path early.
std::string escapePath(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (keptInPath(byte)) {
      escaped += c;
    } else {
      appendPercentEncoded(escaped, byte);
    }
  }
  return escaped;
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

void RouteTable::handleSubtree(std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(prefix), false, std::move(handler), {}});
}

void RouteTable::handleExact(std::string path, Handler handler) {
  routes_.push_back(Route{std::move(path), true, std::move(handler), {}});
}

void RouteTable::handleExactAsync(std::string path, AsyncHandler handler) {
  routes_.push_back(Route{std::move(path), true, {}, std::move(handler)});
}

// The result points into routes_, so adding a route afterwards may invalidate it. Of two equal
// exact patterns the one added first wins.
const RouteTable::Route* RouteTable::find(std::string_view cleanedPath) const {
  for (const Route& route : routes_) {
    if (route.exact && route.pattern == cleanedPath) return &route;
  }
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.exact || !cleanedPath.starts_with(route.pattern)) continue;
    // The longest prefix wins whatever the order of registration: for "/debug/x", "/debug/" (7
    // bytes) beats "/" (1 byte).
    if (best == nullptr || route.pattern.size() > best->pattern.size()) best = &route;
  }
  return best;
}

}  // namespace quenlor::http
