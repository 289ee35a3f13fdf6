#pragma once
// A limit on requests over all connections, as a token bucket: a token comes every interval, at
// most `burst` are kept, and each request takes one. The bucket starts full.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "web/steady_clock.hpp"

namespace quenlor::web {

class TokenBucket {
 public:
  // `interval` above zero, `burst` at least 1.
  TokenBucket(std::chrono::nanoseconds interval, std::uint64_t burst,
              SteadyClock now = std::chrono::steady_clock::now);

  // Takes a token: nothing when there was one, else how long until the next one comes. Safe from
  // any thread; never blocks (one atomic, no lock).
  std::optional<std::chrono::nanoseconds> take();

 private:
  const std::int64_t interval_;   // nanoseconds
  const std::int64_t tolerance_;  // how far ahead of now the bucket may be spent: burst intervals
  const SteadyClock now_;
  // The time at which the bucket would be full again, in the clock's nanoseconds (so one atomic
  // holds the whole state). At or before now: full.
  std::atomic<std::int64_t> fullAt_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace quenlor::web
