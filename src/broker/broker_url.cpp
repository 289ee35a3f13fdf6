/*
 * Keeps one URL in a libcurl handle and derives from it what a request, a comparison or a message
 * needs. Text passes lexicalProblem before libcurl sees it, in parse and resolve alike, and the
 * handle then goes to the private constructor together with a flag saying whether the text named a
 * host. Accessors read single parts back through part(), which turns a failure into an empty
 * string. Derived URLs are edited on a duplicate, so the object they start from stays unchanged.
 */
#include "broker/broker_url.hpp"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include "base/ascii_case.hpp"
#include "base/control_bytes.hpp"
#include "base/hex_digits.hpp"
#include "base/lower_first.hpp"
#include "base/url_scheme.hpp"
#include "broker/error_text.hpp"

namespace quenlor::broker {

namespace {

// Owns a string that curl_url_get allocated, which must go back through curl_free. It starts null,
// so a failed call frees nothing.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// libcurl reads "http:/x" and "http:///x" as if "x" were the host; the URL as written names none.
bool namesHost(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty() && authority.front() != ':';
}

bool isAscii(std::string_view text) {
  // Without the cast, a byte from 0x80 up would be negative where char is signed and would pass as
  // ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Hosts compare in their ASCII form. libcurl's own conversion fails in this version, so libidn2,
// which libcurl uses underneath, converts directly.
std::string asciiHost(const std::string& host) {
  if (isAscii(host)) return lowerAscii(host);
  char* converted = nullptr;
  // Nontransitional processing keeps letters such as the sharp s: "faß.de" becomes
  // "xn--fa-hia.de", not "fass.de". A host that cannot be converted is compared as written, with
  // its ASCII letters lowered.
  if (idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
    return lowerAscii(host);
  }
  std::string out = lowerAscii(converted);
  idn2_free(converted);
  return out;
}

}  // namespace

// libcurl lets control bytes through in places and never checks escapes; both make a URL that
// the broker would see differently from the operator, so they fail the parse here. The query goes
// out as it stands, so escapes are only checked in front of it.
std::string BrokerUrl::lexicalProblem(std::string_view text) {
  for (const char c : text) {
    if (isControlByte(static_cast<unsigned char>(c))) return "invalid control character in URL";
  }
  // Without a "?" the whole text is checked, fragment included. An IPv6 zone must therefore be
  // written "%25eth0", since "%et" is no escape.
  const std::string_view beforeQuery = text.substr(0, text.find('?'));
  for (std::size_t i = beforeQuery.find('%'); i != std::string_view::npos; i = beforeQuery.find('%', i + 1)) {
    // The size test keeps both reads inside the text: in "/a%4" the "%" is at 2 and 2 + 2 reaches
    // the size 4, so the error shows just "%4".
    if (i + 2 >= beforeQuery.size() || !isHexDigit(beforeQuery[i + 1]) || !isHexDigit(beforeQuery[i + 2])) {
      return "invalid URL escape " + std::string(beforeQuery.substr(i, 3));
    }
  }
  return {};
}

bool BrokerUrl::hasScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && isUrlScheme(text.substr(0, colon));
}

Expected<BrokerUrl> BrokerUrl::parse(std::string_view text) {
  if (std::string problem = lexicalProblem(text); !problem.empty())
    return Error{ErrorKind::broker, std::move(problem)};
  Handle handle(curl_url());
  if (!handle) return Error{ErrorKind::broker, "out of memory"};
  // libcurl wants a terminated string, which a string_view does not promise.
  const std::string copy(text);
  const CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (code != CURLUE_OK) return Error{ErrorKind::broker, lowerFirst(curl_url_strerror(code))};
  // libcurl's handle cannot tell afterwards whether the host was really written, so the original
  // text is asked.
  return BrokerUrl(std::move(handle), namesHost(text));
}

Expected<BrokerUrl> BrokerUrl::resolve(std::string_view location) const {
  if (std::string problem = lexicalProblem(location); !problem.empty())
    return Error{ErrorKind::broker, std::move(problem)};
  // libcurl resolves a reference against the URL its handle already holds, so the new text is set
  // on a copy of this one.
  Handle next = duplicate();
  if (!next) return Error{ErrorKind::broker, "out of memory"};
  const std::string copy(location);
  if (!copy.empty() && copy.front() == '#') {
    // Only the fragment changes; libcurl would drop the last path segment and the query.
    if (curl_url_set(next.get(), CURLUPART_FRAGMENT, copy.size() > 1 ? copy.c_str() + 1 : nullptr, 0) !=
        CURLUE_OK) {
      return Error{ErrorKind::broker, "out of memory"};
    }
    return BrokerUrl(std::move(next), hasHost_);
  }
  // A relative reference keeps this URL's authority; an absolute one must name its own host.
  const CURLUcode code = curl_url_set(next.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return Error{ErrorKind::broker, lowerFirst(curl_url_strerror(code))};
  const bool absolute = copy.find("://") != std::string::npos || copy.rfind("//", 0) == 0;
  bool hostNamed = hasHost_;
  if (absolute) {
    hostNamed = copy.rfind("//", 0) == 0 ? namesHost("x:" + copy) : namesHost(copy);
  } else if (const std::size_t colon = copy.find(':');
             colon != std::string::npos && copy.find_first_of("/?#") > colon) {
    // A colon ahead of any "/", "?" or "#" ends a scheme, so "http:x" gets here and names no host.
    // In "a/b:c" the colon belongs to the path, and the flag of this URL is kept.
    hostNamed = namesHost(copy);  // "scheme:..." without "//"
  }
  return BrokerUrl(std::move(next), hostNamed);
}

BrokerUrl::Handle BrokerUrl::duplicate() const {
  Handle copy(curl_url_dup(handle_.get()));
  // curl_url_dup loses an IPv6 zone ("%eth0"), without which a link-local host is not reached.
  if (const std::string zone = part(CURLUPART_ZONEID); copy && !zone.empty()) {
    // Failing here gives a null handle, which callers report or turn into an empty result, rather
    // than a URL that quietly lost its zone.
    if (curl_url_set(copy.get(), CURLUPART_ZONEID, zone.c_str(), 0) != CURLUE_OK) return nullptr;
  }
  return copy;
}

std::string BrokerUrl::part(CURLUPart which, unsigned flags) const {
  CurlText text;
  // An absent part and a failed call both read as empty, so callers cannot tell them apart.
  if (curl_url_get(handle_.get(), which, &text.text, flags) != CURLUE_OK || text.text == nullptr) return {};
  return text.text;
}

std::optional<std::pair<std::string, std::string>> BrokerUrl::credentials() const {
  std::string user = part(CURLUPART_USER, CURLU_URLDECODE);
  // The user decides: "u@h" gives "u" with an empty password, while ":p@h" gives no credentials at
  // all.
  if (user.empty()) return std::nullopt;
  return std::pair{std::move(user), part(CURLUPART_PASSWORD, CURLU_URLDECODE)};
}

std::string BrokerUrl::scheme() const {
  return lowerAscii(part(CURLUPART_SCHEME));
}

std::string BrokerUrl::host() const {
  std::string host = part(CURLUPART_HOST);
  // libcurl keeps the zone apart from the host. It goes in before the closing bracket: "[fe80::1]"
  // with zone "eth0" becomes "[fe80::1%eth0]".
  if (std::string zone = part(CURLUPART_ZONEID); !zone.empty() && !host.empty() && host.back() == ']') {
    host.insert(host.size() - 1, "%" + zone);
  }
  return host;
}

std::string BrokerUrl::comparableHost() const {
  return asciiHost(host());
}

std::string BrokerUrl::bareHost() const {
  std::string host = asciiHost(part(CURLUPART_HOST));
  // Reads the host part alone, so the zone is already absent and "[fe80::1]" becomes "fe80::1", a
  // form inet_pton takes.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

long BrokerUrl::port() const {
  const std::string text = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Zero means that no port was given and libcurl knows no default for the scheme.
  return text.empty() ? 0 : std::stol(text);
}

std::string BrokerUrl::hostPort() const {
  return host() + ":" + std::to_string(port());
}

std::string BrokerUrl::hostHeaderWithDefaultPort() const {
  const std::string given = part(CURLUPART_PORT);
  const std::string scheme = this->scheme();
  const char* schemePort = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  if (given.empty() || given != schemePort) return {};
  const std::string host = part(CURLUPART_HOST);
  return (isAscii(host) ? host : asciiHost(host)) + ":" + given;
}

bool BrokerUrl::namesAddress() const {
  const std::string host = bareHost();  // the zone is a part of its own
  // Sized for IPv6, it also has room for the four bytes of an IPv4 address. Only whether the text
  // parses matters; the address itself is dropped.
  in6_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::string BrokerUrl::addressHostHeader() const {
  // Read without the default-port flag, so a port appears only when the URL spells it out. The
  // host keeps its brackets, as in "[::1]:8080", but not its zone, which has no meaning to the
  // peer.
  const std::string given = part(CURLUPART_PORT);
  const std::string host = part(CURLUPART_HOST);
  return given.empty() ? host : host + ":" + given;
}

std::string BrokerUrl::without(std::initializer_list<CURLUPart> parts) const {
  Handle copy = duplicate();
  if (!copy) return {};
  // Setting a part to null removes it; the URL is then put together again from what is left.
  for (const CURLUPart which : parts) curl_url_set(copy.get(), which, nullptr, 0);
  CurlText text;
  if (curl_url_get(copy.get(), CURLUPART_URL, &text.text, 0) != CURLUE_OK || text.text == nullptr) return {};
  return text.text;
}

std::string BrokerUrl::requestUrl() const {
  return without({CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT});
}

Expected<std::string> BrokerUrl::requestUrlNaming(std::string_view name) const {
  Handle copy = duplicate();
  if (!copy) return Error{ErrorKind::broker, "out of memory"};
  // The same parts go as in requestUrl, and the zone too, because it belongs to the address that
  // `name` replaces.
  for (const CURLUPart which :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT, CURLUPART_ZONEID}) {
    curl_url_set(copy.get(), which, nullptr, 0);
  }
  const std::string host(name);
  if (const CURLUcode code = curl_url_set(copy.get(), CURLUPART_HOST, host.c_str(), 0); code != CURLUE_OK)
    return Error{ErrorKind::broker, lowerFirst(curl_url_strerror(code))};
  CurlText text;
  if (curl_url_get(copy.get(), CURLUPART_URL, &text.text, 0) != CURLUE_OK || text.text == nullptr)
    return Error{ErrorKind::broker, "out of memory"};
  return std::string(text.text);
}

std::string BrokerUrl::referer() const {
  // User information must not leak into a Referer header, nor does a fragment belong there, so the
  // request's own form serves.
  return requestUrl();
}

std::string BrokerUrl::masked() const {
  // The URL read here still holds the password in clear until maskPassword has run.
  return maskPassword(part(CURLUPART_URL));
}

}  // namespace quenlor::broker
