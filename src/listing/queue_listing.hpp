#pragma once
// The broker's queue listing, decoded with the exact strictness and leniency a scrape relies on.
// The body may arrive in pieces: the decoder keeps only its own state and the items, never the
// body, and gives the same result however the body is cut.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quenlor::listing {

// The records are named for the listing's keys, which the decoder matches whatever their letter
// case ("items", "consumers", "name", "node", "vhost"); hence their fields' capitals, unlike other
// members. A queue whose item has no count (the broker's statistics are off, its node is down, or it
// is too new to be counted) has none here: it is unknown, never 0. A count of the wrong type is 0.
struct QueueItem {
  std::optional<std::int64_t> Consumers;
  std::string Name;
  std::string Node;
  std::string Vhost;
};

struct Response {
  std::vector<QueueItem> Items;
};

struct DecodedListing {
  Response response;               // filled as far as possible
  std::optional<Error> typeError;  // the first type error in body order (ErrorKind::listing)
  // The listing's own paging, from the top-level object's "page" and "page_count" keys (matched
  // like every other key) when they hold integers; a value of any other type is ignored and is no
  // type error, since the listing's record has no such fields.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> pageCount;
};

// What a listing may hold: the items (0: no bound), counting those its earlier pages brought, and
// the bytes of one queue name, node or vhost.
struct ListingBounds {
  std::size_t maxItems = 0;
  std::size_t itemsBefore = 0;
  std::size_t maxText = std::size_t{64} << 10;
};

// Which bound a listing passed.
enum class PassedBound { items, text };

class QueueListingDecoder {
 public:
  QueueListingDecoder();
  ~QueueListingDecoder();
  QueueListingDecoder(QueueListingDecoder&&) noexcept;
  QueueListingDecoder& operator=(QueueListingDecoder&&) noexcept;

  // The next piece of the body, in order; empty pieces are allowed. After a syntax error the
  // pieces are taken and dropped, so the caller can read the body to its end.
  void feed(std::string_view piece);
  // Whether a syntax error has been seen already.
  bool failed() const;
  // The bound the listing so far has passed; none while it keeps within them. Asked after each
  // piece, it stops a listing that would grow without end.
  std::optional<PassedBound> passedBound(const ListingBounds& bounds) const;
  // The memory the listing so far holds (its items and their texts), for a scrape's byte budget.
  std::size_t heldBytes() const;
  // The end of the body. A syntax error anywhere is an Error of kind listing, and nothing is
  // filled; otherwise the listing and its first type error, if any. The decoder is then ready for
  // another body.
  Expected<DecodedListing> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole body in one piece.
Expected<DecodedListing> decodeQueueListing(std::string_view body);

}  // namespace quenlor::listing
