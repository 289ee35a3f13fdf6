#include "broker/status_reason.hpp"

#include <cstddef>
#include <cstdint>

#include "base/quote_text.hpp"
#include "base/utf8_character.hpp"
#include "listing/json_scanner.hpp"
#include "listing/json_string.hpp"

namespace quenlor::broker {

namespace {

// An error body is a line or two; a larger body is read this far and no further.
constexpr std::size_t largestReasonBody = 64 * 1024;
constexpr std::size_t longestReason = 256;
// "reason" with every letter escaped as \uXXXX is 36 bytes; a longer key is neither of the two.
constexpr std::size_t longestWantedKey = 36;

// Keeps the raw text of the top-level object's "reason" and "error" string members and looks at
// nothing deeper. The scanner bounds the nesting and checks the grammar.
class ReasonHandler {
 public:
  enum class Member : std::uint8_t { none, reason, error };

  void objectBegin(std::size_t) { open(true); }
  void arrayBegin(std::size_t) { open(false); }
  void objectEnd() { --depth_; }
  void arrayEnd() { --depth_; }

  // A key or string cut by the end of what is read: it never completes, so nothing is kept.
  void keyPart(std::string_view) {}
  void stringPart(std::string_view) {}

  void key(std::string_view raw, bool escaped) {
    wanted_ = Member::none;
    if (depth_ != 1 || raw.size() > longestWantedKey) return;
    std::string decoded;
    if (escaped) {
      listing::decodeJsonString(raw, decoded);
    } else {
      decoded = raw;
    }
    if (decoded == "reason") wanted_ = Member::reason;
    if (decoded == "error") wanted_ = Member::error;
  }

  void string(std::string_view raw, bool, std::size_t) {
    if (depth_ == 1 && wanted_ != Member::none) (wanted_ == Member::reason ? reason_ : error_) = raw;
    wanted_ = Member::none;
  }
  void numberPart(std::string_view) {}
  void number(std::string_view, bool, std::size_t) { wanted_ = Member::none; }
  void literal(listing::JsonLiteral, std::size_t) { wanted_ = Member::none; }
  bool readsInnermost() const { return true; }

  bool topIsObject() const { return topIsObject_; }
  // The raw text of the member to show: a non-empty reason, else a non-empty error.
  std::string_view chosen() const { return !reason_.empty() ? reason_ : error_; }

 private:
  void open(bool object) {
    if (depth_ == 0) topIsObject_ = object;
    wanted_ = Member::none;
    ++depth_;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  Member wanted_ = Member::none;
  std::string_view reason_;  // views into the body, which outlives the handler
  std::string_view error_;
};

bool isPlainPhrase(std::string_view phrase) {
  if (phrase.size() > longestReason) return false;
  for (const char c : phrase) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string shownReasonPhrase(std::string_view phrase) {
  if (isPlainPhrase(phrase)) return std::string(phrase);
  std::string cut(phrase.substr(0, longestReason + 3));
  cutAtCharacter(cut, longestReason);
  return quoteText(cut);
}

std::string brokerReason(std::string_view body, bool cut) {
  listing::JsonScanner<ReasonHandler> scanner;
  const bool whole = !cut && body.size() <= largestReasonBody;
  scanner.feed(body.substr(0, largestReasonBody));
  if (whole) scanner.finish();
  const ReasonHandler& found = scanner.handler();
  if (scanner.failed() || !found.topIsObject() || found.chosen().empty()) return {};

  std::string reason;
  listing::decodeJsonString(found.chosen(), reason);
  cutAtCharacter(reason, longestReason);
  return quoteText(reason);
}

std::string_view standardReason(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace quenlor::broker
