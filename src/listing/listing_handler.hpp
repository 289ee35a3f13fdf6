#pragma once
// What the broker's queue listing means, as a handler of the JSON scanner (listing/json_scanner.hpp):
// the top-level object's items, page and page_count, and of each item its name, node, vhost and
// consumers.
// Keys match under simple case folding; a value of the wrong type is a type error (the first one is
// kept) and leaves the field as it was; every other value is skipped without being built.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listing/json_grammar.hpp"
#include "listing/queue_listing.hpp"

namespace quenlor::listing {

class ListingHandler {
 public:
  // ---- the scanner's calls; the ones on every token's way stay inline

  [[gnu::always_inline]] void objectBegin(std::size_t at) {
    if (target_ == Target::skip) {
      ++skipping_;
      return;
    }
    if (target_ == Target::element) beginElement();
    if (target_ == Target::response || target_ == Target::element) {
      ++meaningful_;
      return;
    }
    wrongType(at, "an object");
    ++skipping_;
  }

  [[gnu::always_inline]] void arrayBegin(std::size_t at) {
    if (target_ == Target::items) {
      position_ = 0;
      ++meaningful_;
      target_ = Target::element;
      return;
    }
    if (target_ != Target::skip) wrongType(at, "an array");
    ++skipping_;
    target_ = Target::skip;
  }

  [[gnu::always_inline]] void objectEnd() { containerEnd(); }
  [[gnu::always_inline]] void arrayEnd() { containerEnd(); }

  [[gnu::always_inline]] void keyPart(std::string_view raw) {
    if (role() != 0 && kept_.size() <= longestFieldKey)
      kept_.append(raw.substr(0, longestFieldKey + 1 - kept_.size()));
  }

  [[gnu::always_inline]] void key(std::string_view raw, bool escaped) {
    const int meaning = role();
    if (meaning == 0) {
      target_ = Target::skip;
    } else if (kept_.empty()) {
      target_ = targetOfKey(meaning, raw, escaped);
    } else {
      keyPart(raw);
      target_ = kept_.size() <= longestFieldKey ? targetOfKey(meaning, kept_, escaped) : Target::skip;
      kept_.clear();
    }
  }

  [[gnu::always_inline]] void stringPart(std::string_view raw) {
    if (takesText()) kept_.append(raw);
  }

  [[gnu::always_inline]] void string(std::string_view raw, bool escaped, std::size_t at) {
    if (target_ == Target::skip) return;
    if (!takesText()) {
      wrongType(at, "a string");
    } else if (kept_.empty()) {
      takeText(raw, escaped);
    } else {
      kept_.append(raw);
      takeText(kept_, escaped);
      kept_.clear();
    }
  }

  [[gnu::always_inline]] void numberPart(std::string_view text) {
    if (!takesNumber()) return;
    const std::size_t n = std::min(longestInteger + 1 - numberLength_, text.size());
    if (n == 0) return;  // the end of the body passes no text at all
    std::memcpy(numberText_.data() + numberLength_, text.data(), n);
    numberLength_ += n;
  }

  [[gnu::always_inline]] void number(std::string_view text, bool integral, std::size_t at) {
    if (target_ == Target::skip) return;
    if (!takesNumber()) {
      wrongType(at, "a number");
    } else if (numberLength_ == 0) {
      takeNumber(text, integral, at);
    } else {
      numberPart(text);
      takeNumber(std::string_view(numberText_.data(), numberLength_),
                 integral && numberLength_ <= longestInteger, at);
      numberLength_ = 0;
    }
  }

  [[gnu::always_inline]] void literal(JsonLiteral which, std::size_t at) {
    if (target_ == Target::skip) return;
    if (which != JsonLiteral::null) {
      wrongType(at, "a boolean");
    } else if (target_ == Target::items) {
      clearItems();
    } else if (target_ == Target::element) {
      beginElement();
    }
  }

  bool readsInnermost() const { return skipping_ == 0; }

  // ---- the decoder's calls

  // After a syntax error: nothing of the body is kept while the rest of it is read.
  void dropItems() {
    items_ = {};
    textBytes_ = 0;
  }

  // The listing, once the whole body has been scanned without a syntax error.
  DecodedListing take();

  // What the listing holds so far, for its bounds: items, the longest name or node taken (decoded),
  // and the raw bytes of one still being read.
  std::size_t itemCount() const { return items_.size(); }
  std::size_t longestText() const { return longestText_; }
  std::size_t textInProgress() const { return kept_.size(); }
  // The memory the listing so far holds: its items' records and their texts, and a text still being read.
  std::size_t heldBytes() const {
    return items_.capacity() * sizeof(QueueItem) + textBytes_ + kept_.capacity();
  }

 private:
  // What the next value fills.
  enum class Target : std::uint8_t {
    skip,
    response,
    items,
    element,
    consumers,
    name,
    node,
    vhost,
    page,
    pageCount
  };

  // A key with more raw bytes names no field: each character of a field's key takes at most six
  // (a \u escape), and the longest key has ten characters.
  static constexpr std::size_t longestFieldKey = 64;

  // A number with more characters than "-9223372036854775808" is no signed 64-bit integer; a cut
  // number that is kept keeps only this many.
  static constexpr std::size_t longestInteger = 24;

  // The containers with a meaning are the outermost ones, by depth: the listing object, its Items
  // array and an item. Any container inside another one is skipped.
  static constexpr int responseDepth = 1;
  static constexpr int itemsDepth = 2;
  static constexpr int itemDepth = 3;

  // The meaning of the innermost open container: its depth when it has one, else 0.
  int role() const { return skipping_ == 0 ? meaningful_ : 0; }

  bool takesText() const {
    return target_ == Target::name || target_ == Target::node || target_ == Target::vhost;
  }

  bool takesNumber() const {
    return target_ == Target::consumers || target_ == Target::page || target_ == Target::pageCount;
  }

  [[gnu::always_inline]] void containerEnd() {
    if (skipping_ != 0) {
      --skipping_;
    } else {
      if (meaningful_ == itemsDepth) endItemsArray();
      --meaningful_;
    }
    // Only an element of the Items array follows a container without a key of its own.
    target_ = role() == itemsDepth ? Target::element : Target::skip;
  }

  // A value of the wrong type; an element of the Items array still takes its place in the list.
  [[gnu::always_inline]] void wrongType(std::size_t at, const char* kind) {
    if (target_ == Target::element) beginElement();
    noteTypeError(at, kind);
  }

  // Element i lands on position i. A later Items array fills the items an earlier one left at the same
  // positions, even those cut off since: items_ keeps them beyond length_ until an empty array or null.
  [[gnu::always_inline]] void beginElement() {
    if (position_ == items_.size()) items_.emplace_back();
    if (position_ >= length_) length_ = position_ + 1;
    item_ = position_++;
  }
  void endItemsArray() {
    if (position_ == 0) {
      clearItems();
    } else {
      length_ = position_;
    }
  }
  void clearItems() {
    items_.clear();
    length_ = 0;
  }

  Target targetOfKey(int meaning, std::string_view raw, bool escaped);
  void takeText(std::string_view raw, bool escaped);
  void takeNumber(std::string_view text, bool integral, std::size_t at);
  [[gnu::cold]] void noteTypeError(std::size_t at, const char* kind);

  Target target_ = Target::response;
  int meaningful_ = 0;  // the open containers with a meaning are those at depths 1 to this
  int skipping_ = 0;    // open containers inside them, all skipped

  std::vector<QueueItem> items_;  // positions up to length_ are the list; later ones wait for reuse
  std::size_t length_ = 0;
  std::size_t position_ = 0;  // of the next element of the open Items array
  std::size_t item_ = 0;      // the item being filled

  std::string kept_;        // a cut key (as long as it could name a field) or text, raw
  std::string keyScratch_;  // a key with escapes, decoded
  std::size_t numberLength_ = 0;
  std::array<char, longestInteger + 1> numberText_{};  // a cut number that is kept

  std::size_t longestText_ = 0;
  std::size_t textBytes_ = 0;  // of every item's name, node and vhost
  std::optional<Error> typeError_;
  std::optional<std::int64_t> page_;
  std::optional<std::int64_t> pageCount_;
};

}  // namespace quenlor::listing
