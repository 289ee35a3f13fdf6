/*
 * Pulls one top-level flag out of a JSON text that arrives in pieces. Each piece goes through the
 * scanner, which calls the handler; a matching key arms `wanted_`, and the value after it disarms
 * it. The result is read once the scanner has been told the text is over.
 */
#include "listing/broker_overview.hpp"

#include <memory>
#include <string>

#include "listing/json_scanner.hpp"

namespace quenlor::listing {

namespace {

// Follows the depth and looks at one key of the top-level object; every other value is skipped.
class OverviewHandler {
 public:
  void objectBegin(std::size_t) { open(); }
  void arrayBegin(std::size_t) { open(); }
  void objectEnd() { --depth_; }
  void arrayEnd() { --depth_; }
  // At most 14 bytes are kept for the 13-byte name, so "disable_stats_x" is held as
  // "disable_stats_" and cannot match.
  void keyPart(std::string_view raw) {
    // A longer key is not the one: a little more than its length is kept.
    if (depth_ == 1 && key_.size() <= wantedKey.size())
      key_.append(raw.substr(0, wantedKey.size() + 1 - key_.size()));
  }
  void key(std::string_view raw, bool escaped) {
    // The scanner hands over a cut key's last piece here, not through keyPart, so it is joined
    // before comparing.
    keyPart(raw);
    wanted_ = depth_ == 1 && !escaped && key_ == wantedKey;
    key_.clear();
  }
  void stringPart(std::string_view) {}
  void string(std::string_view, bool, std::size_t) { wanted_ = false; }
  void numberPart(std::string_view) {}
  void number(std::string_view, bool, std::size_t) { wanted_ = false; }
  void literal(JsonLiteral which, std::size_t) {
    // Null changes nothing; of repeated keys, the last true or false wins.
    if (wanted_ && which != JsonLiteral::null) overview_.statisticsDisabled = which == JsonLiteral::trueValue;
    wanted_ = false;
  }
  bool readsInnermost() const { return true; }

  BrokerOverview take() const { return overview_; }

 private:
  static constexpr std::string_view wantedKey = "disable_stats";

  void open() {
    ++depth_;
    // Otherwise the `true` in {"disable_stats": [true]} would be taken as the flag.
    wanted_ = false;
  }

  int depth_ = 0;
  bool wanted_ = false;  // the next value is the top-level "disable_stats"
  std::string key_;
  BrokerOverview overview_;
};

}  // namespace

struct BrokerOverviewDecoder::State {
  JsonScanner<OverviewHandler> scanner;
};

BrokerOverviewDecoder::BrokerOverviewDecoder() : state_(std::make_unique<State>()) {}
// Defaulted here because unique_ptr needs State complete to delete it.
BrokerOverviewDecoder::~BrokerOverviewDecoder() = default;
BrokerOverviewDecoder::BrokerOverviewDecoder(BrokerOverviewDecoder&&) noexcept = default;
BrokerOverviewDecoder& BrokerOverviewDecoder::operator=(BrokerOverviewDecoder&&) noexcept = default;

void BrokerOverviewDecoder::feed(std::string_view piece) {
  state_->scanner.feed(piece);
}

Expected<BrokerOverview> BrokerOverviewDecoder::finish() {
  JsonScanner<OverviewHandler>& scanner = state_->scanner;
  // Must precede failed(): a text cut short is only found out here.
  scanner.finish();
  if (scanner.failed()) return Error{ErrorKind::listing, scanner.message()};
  return scanner.handler().take();
}

}  // namespace quenlor::listing
