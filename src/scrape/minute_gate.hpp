#pragma once
// A log line that may be written at most once an interval, whichever loop's scrape has it to say: a
// condition that holds on every scrape is told once a minute, not once a scrape.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quenlor::scrape {

class MinuteGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MinuteGate(std::chrono::nanoseconds interval = std::chrono::minutes(1)) : interval_(interval) {}

  // True for the first caller, then for the first caller once the interval since the last true has
  // passed: that caller may look for what to say, and say it.
  bool open() {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t last = last_.load(std::memory_order_relaxed);
    while (last == never || now - last >= interval_.count()) {
      if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  static constexpr std::int64_t never = INT64_MIN;
  const std::chrono::nanoseconds interval_;
  std::atomic<std::int64_t> last_{never};
};

}  // namespace quenlor::scrape
