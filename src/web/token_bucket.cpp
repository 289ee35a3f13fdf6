#include "web/token_bucket.hpp"

#include <algorithm>
#include <utility>

namespace quenlor::web {

namespace {

// Bounds on the interval and on what the bucket holds (burst times interval) that keep every sum
// below in 64 bits: 2^61 ns, 73 years, beyond any setting that means something.
constexpr std::int64_t longest = std::int64_t(1) << 61;

std::int64_t nanosOf(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

TokenBucket::TokenBucket(std::chrono::nanoseconds interval, std::uint64_t burst, SteadyClock now)
    : interval_(std::clamp<std::int64_t>(interval.count(), 1, longest)),
      tolerance_(std::int64_t(std::min<std::uint64_t>(burst, std::uint64_t(longest / interval_))) *
                 interval_),
      now_(std::move(now)) {}

std::optional<std::chrono::nanoseconds> TokenBucket::take() {
  const std::int64_t now = nanosOf(now_());
  std::int64_t fullAt = fullAt_.load(std::memory_order_relaxed);
  for (;;) {
    // Taking a token moves the time the bucket is full again one interval on.
    const std::int64_t next = std::max(fullAt, now) + interval_;
    if (next - now > tolerance_) return std::chrono::nanoseconds(next - now - tolerance_);
    if (fullAt_.compare_exchange_weak(fullAt, next, std::memory_order_relaxed)) return std::nullopt;
  }
}

}  // namespace quenlor::web
