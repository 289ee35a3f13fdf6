#include "http/idle_trim.hpp"

#include <algorithm>
#include <utility>

#include "base/release_free_memory.hpp"

namespace quenlor::http {

namespace {

constexpr std::chrono::seconds quietSpell{1};
// A trim walks every free page of the heap: not something to repeat for a service under attack.
constexpr std::chrono::seconds trimInterval{5};

}  // namespace

IdleTrim::IdleTrim(const boost::asio::any_io_executor& loop, std::function<bool()> stillQuiet)
    : stillQuiet_(std::move(stillQuiet)), alarm_(loop, [this] { trim(); }) {}

void IdleTrim::burstOver() {
  std::lock_guard guard(lock_);
  followUp_ = true;
  alarm_.at(std::max(Clock::now() + quietSpell, lastTrim_ + trimInterval));
}

// Once soon after the burst, and once more a few seconds later for what its last connections held
// when the first trim ran.
void IdleTrim::trim() {
  if (stillQuiet_ && !stillQuiet_()) return;  // a new burst: its own end asks again
  releaseFreeMemory();
  std::lock_guard guard(lock_);
  lastTrim_ = Clock::now();
  if (std::exchange(followUp_, false)) alarm_.at(lastTrim_ + trimInterval);
}

}  // namespace quenlor::http
