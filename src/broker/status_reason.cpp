#include "broker/status_reason.hpp"

#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdint>
#include <ostream>  // before Beast: its string_view header needs it whole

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
  // Beast's table, which the listener's own status lines use too.
  if (status < 0 || status > 999) return {};
  const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (known == boost::beast::http::status::unknown) return {};
  return boost::beast::http::obsolete_reason(known);
}

}  // namespace quenlor::broker
