#pragma once
// The broker's queue listing, decoded with the exact strictness and leniency a scrape relies on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace quenlor::listing {

struct QueueItem {
  std::int64_t Consumers = 0;
  std::string Name;
  std::string Node;
};

struct Response {
  std::vector<QueueItem> Items;
};

struct DecodedListing {
  Response response;           // empty after a syntax error; filled as far as possible otherwise
  std::optional<Error> error;  // the syntax error, or the first type error in body order
  bool syntaxError = false;    // the error is a syntax error: nothing was filled
};

DecodedListing decodeQueueListing(std::string_view body);

}  // namespace quenlor::listing
