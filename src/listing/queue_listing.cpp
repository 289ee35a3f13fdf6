#include "listing/queue_listing.hpp"

#include <utility>

#include "listing/json_scanner.hpp"
#include "listing/listing_handler.hpp"

namespace quenlor::listing {

// One pass over the body as it arrives: the scanner checks the syntax of every byte while the handler
// fills the listing, and a syntax error anywhere throws the filling away.
struct QueueListingDecoder::State {
  JsonScanner<ListingHandler> scanner;
};

QueueListingDecoder::QueueListingDecoder() : state_(std::make_unique<State>()) {}
QueueListingDecoder::~QueueListingDecoder() = default;
QueueListingDecoder::QueueListingDecoder(QueueListingDecoder&&) noexcept = default;
QueueListingDecoder& QueueListingDecoder::operator=(QueueListingDecoder&&) noexcept = default;

void QueueListingDecoder::feed(std::string_view piece) {
  JsonScanner<ListingHandler>& scanner = state_->scanner;
  if (scanner.failed()) return;
  scanner.feed(piece);
  if (scanner.failed()) scanner.handler().dropItems();
}

bool QueueListingDecoder::failed() const {
  return state_->scanner.failed();
}

std::optional<PassedBound> QueueListingDecoder::passedBound(const ListingBounds& bounds) const {
  const ListingHandler& handler = state_->scanner.handler();
  if (bounds.maxItems != 0 && bounds.itemsBefore + handler.itemCount() > bounds.maxItems)
    return PassedBound::items;
  // A name still being read counts in raw bytes, of which an escape takes up to six a byte.
  if (handler.longestText() > bounds.maxText || handler.textInProgress() > 6 * bounds.maxText)
    return PassedBound::text;
  return std::nullopt;
}

std::size_t QueueListingDecoder::heldBytes() const {
  return state_->scanner.handler().heldBytes();
}

Expected<DecodedListing> QueueListingDecoder::finish() {
  JsonScanner<ListingHandler>& scanner = state_->scanner;
  scanner.finish();
  Expected<DecodedListing> result =
      scanner.failed() ? Expected<DecodedListing>(Error{ErrorKind::listing, scanner.message()})
                       : Expected<DecodedListing>(scanner.handler().take());
  *state_ = State{};
  return result;
}

Expected<DecodedListing> decodeQueueListing(std::string_view body) {
  QueueListingDecoder decoder;
  decoder.feed(body);
  return decoder.finish();
}

}  // namespace quenlor::listing
