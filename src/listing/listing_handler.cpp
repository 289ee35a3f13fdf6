#include "listing/listing_handler.hpp"

#include <algorithm>

#include <charconv>
#include <utility>

#include "listing/json_string.hpp"

namespace quenlor::listing {

namespace {

bool hasHighBytes(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// A cheap first look that turns away nearly every key of an item: a folded letter takes one to three
// bytes, and only s and k have folding partners outside ASCII.
[[gnu::always_inline]] inline bool mayFoldTo(std::string_view key, std::string_view folded) {
  if (key.size() < folded.size() || key.size() > 3 * folded.size()) return false;
  const char first = folded.front();
  return first == 's' || first == 'k' || (key.front() | 0x20) == first;
}

// Exact spelling first, then simple case folding.
[[gnu::always_inline]] inline bool keyMatches(std::string_view key, std::string_view exact,
                                              std::string_view folded) {
  return key == exact || (mayFoldTo(key, folded) && foldedKeyEquals(key, folded));
}

}  // namespace

// Out of line: inlined on every key's way, it costs more than the call.
ListingHandler::Target ListingHandler::targetOfKey(int meaning, std::string_view raw, bool escaped) {
  std::string_view key = raw;
  if (escaped) {
    decodeJsonString(raw, keyScratch_);
    key = keyScratch_;
  }
  if (meaning == responseDepth) {
    if (keyMatches(key, "Items", "items")) return Target::items;
    if (keyMatches(key, "page", "page")) return Target::page;
    if (keyMatches(key, "page_count", "page_count")) return Target::pageCount;
  } else if (meaning == itemDepth) {
    if (keyMatches(key, "consumers", "consumers")) return Target::consumers;
    if (keyMatches(key, "name", "name")) return Target::name;
    if (keyMatches(key, "node", "node")) return Target::node;
    if (keyMatches(key, "vhost", "vhost")) return Target::vhost;
  }
  return Target::skip;
}

void ListingHandler::takeText(std::string_view raw, bool escaped) {
  QueueItem& item = items_[item_];
  std::string& field = target_ == Target::name ? item.Name : target_ == Target::node ? item.Node : item.Vhost;
  textBytes_ -= field.size();
  if (escaped || hasHighBytes(raw)) {
    decodeJsonString(raw, field);
  } else if (raw.data() == kept_.data()) {
    field.swap(kept_);  // a long name is not copied once more
  } else {
    field.assign(raw);
  }
  longestText_ = std::max(longestText_, field.size());
  textBytes_ += field.size();
}

void ListingHandler::takeNumber(std::string_view text, bool integral, std::size_t at) {
  std::int64_t value = 0;
  const char* last = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), last, value);
  const bool ok = integral && ec == std::errc() && stop == last;
  switch (target_) {
    case Target::consumers:
      if (ok) {
        items_[item_].Consumers = value;
      } else {
        noteTypeError(at, "a number that is not a signed 64-bit integer");
      }
      break;
    case Target::page:
      if (ok) page_ = value;
      break;
    case Target::pageCount:
      if (ok) pageCount_ = value;
      break;
    default:
      break;
  }
}

// The record's name for each target, in the order of Target; none where a value of the wrong type is
// no error.
void ListingHandler::noteTypeError(std::size_t at, const char* kind) {
  // A count the broker gave in a form we cannot read is still a count: the queue keeps its line, as 0.
  if (target_ == Target::consumers && !items_[item_].Consumers) items_[item_].Consumers = 0;
  constexpr std::array<const char*, 10> recordNames = {nullptr,     "Response", "Items", "an Items element",
                                                       "Consumers", "Name",     "Node",  "Vhost",
                                                       nullptr,     nullptr};
  const char* record = recordNames[static_cast<std::size_t>(target_)];
  if (record == nullptr || typeError_) return;
  typeError_ = Error{ErrorKind::listing, std::string("cannot put ") + kind + " into " + record + " (byte " +
                                             std::to_string(at) + ")"};
}

DecodedListing ListingHandler::take() {
  DecodedListing result;
  items_.resize(length_);
  result.response.Items = std::move(items_);
  result.typeError = std::move(typeError_);
  result.page = page_;
  result.pageCount = pageCount_;
  return result;
}

}  // namespace quenlor::listing
