#include "scrape/folded_line.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace quenlor::scrape {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds lineInterval{1};

}  // namespace

struct FoldedLine::State : std::enable_shared_from_this<State> {
  explicit State(Sink told) : sink(std::move(told)) {}

  // On the loop whose timer came due.
  void tellHeld() {
    std::string line;
    {
      std::lock_guard guard(lock);
      armed = false;
      if (held == 0) return;
      line = std::move(latest);
      if (held > 1) line += " (and " + std::to_string(held - 1) + " more in the last second)";
      held = 0;
      lastLine = Clock::now();
    }
    sink(line);
  }

  const Sink sink;
  std::mutex lock;
  Clock::time_point lastLine{};  // guarded by lock; the zero time point: none yet
  std::size_t held = 0;          // noted since lastLine and not told; the same
  std::string latest;            // the last of those; the same
  bool armed = false;            // a timer will tell them; the same
};

FoldedLine::FoldedLine(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void FoldedLine::note(std::string line, const boost::asio::any_io_executor& loop) {
  const auto now = Clock::now();
  {
    std::lock_guard guard(state_->lock);
    const bool quiet = state_->lastLine == Clock::time_point{} || now - state_->lastLine >= lineInterval;
    // A timer whose loop stopped never comes due: what it held goes out with this line.
    const bool lost = state_->armed && now - state_->lastLine >= 2 * lineInterval;
    if ((!quiet || state_->held > 0) && !lost) {
      ++state_->held;
      state_->latest = std::move(line);
      if (state_->armed) return;
      state_->armed = true;
      auto timer = std::make_shared<boost::asio::steady_timer>(loop, state_->lastLine + lineInterval);
      timer->async_wait([timer, state = state_](const boost::system::error_code&) { state->tellHeld(); });
      return;
    }
    if (lost) {
      line += " (and " + std::to_string(state_->held) + " more in the last second)";
      state_->held = 0;
      state_->armed = false;
    }
    state_->lastLine = now;
  }
  state_->sink(line);
}

}  // namespace quenlor::scrape
