#pragma once
// What the broker's overview (GET /api/overview) says of its management statistics: a broker whose
// statistics are off lists its queues without consumer counts, and says so here.

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace quenlor::listing {

struct BrokerOverview {
  // The top-level "disable_stats" when it is true or false; none when the broker does not say
  // (older brokers have no such key, and their statistics are on).
  std::optional<bool> statisticsDisabled;
};

// Reads the overview as it arrives, keeping nothing of it but the one key.
class BrokerOverviewDecoder {
 public:
  BrokerOverviewDecoder();
  ~BrokerOverviewDecoder();
  BrokerOverviewDecoder(BrokerOverviewDecoder&&) noexcept;
  BrokerOverviewDecoder& operator=(BrokerOverviewDecoder&&) noexcept;

  void feed(std::string_view piece);
  // A syntax error anywhere is an Error of kind listing.
  Expected<BrokerOverview> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenlor::listing
