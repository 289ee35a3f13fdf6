#pragma once
// The queue-listing decoder of one State (reference_listing.cpp), kept for the differential fuzzer: the
// same interface as listing/queue_listing.hpp and the same result types, in its own namespace.

#include <memory>
#include <string_view>

#include "listing/queue_listing.hpp"

namespace quenlor::listing::reference {

class QueueListingDecoder {
 public:
  QueueListingDecoder();
  ~QueueListingDecoder();
  QueueListingDecoder(QueueListingDecoder&&) noexcept;
  QueueListingDecoder& operator=(QueueListingDecoder&&) noexcept;

  void feed(std::string_view piece);
  bool failed() const;
  Expected<DecodedListing> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Expected<DecodedListing> decodeQueueListing(std::string_view body);

}  // namespace quenlor::listing::reference
