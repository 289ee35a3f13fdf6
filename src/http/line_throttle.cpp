/*
 * Passes a line of one kind on at once when none was told within the last second, and otherwise
 * holds only the newest and a count. The alarm later tells what was held, from the loop. Both
 * paths change the state under the lock but call the sink after releasing it.
 */
#include "http/line_throttle.hpp"

#include <vector>

namespace quenlor::http {

namespace {

constexpr std::chrono::seconds lineInterval{1};

}  // namespace

LineThrottle::LineThrottle(Sink sink, const boost::asio::any_io_executor& loop)
    : sink_(std::move(sink)), alarm_(loop, [this] { tellHeld(); }) {}

void LineThrottle::note(ClientLine kind, std::string line) {
  const auto now = Clock::now();
  {
    std::lock_guard guard(lock_);
    Kind& state = kinds_[static_cast<std::size_t>(kind)];
    const bool quiet = state.lastLine == Clock::time_point{} || now - state.lastLine >= lineInterval;
    // Once something is held, later lines join it even after the second is up, so none overtakes
    // the summary.
    if (!quiet || state.held > 0) {
      ++state.held;
      state.latest = std::move(line);
      alarm_.at(state.lastLine + lineInterval);
      return;
    }
    state.lastLine = now;
  }
  if (sink_) sink_(line);
}

void LineThrottle::tellHeld() {
  const auto now = Clock::now();
  std::vector<std::string> lines;
  {
    std::lock_guard guard(lock_);
    for (Kind& state : kinds_) {
      if (state.held == 0) continue;
      // The kinds share one alarm, so it may ring before this one is due.
      if (now - state.lastLine < lineInterval) {
        alarm_.at(state.lastLine + lineInterval);
        continue;
      }
      std::string line = std::move(state.latest);
      if (state.held > 1) line += " (and " + std::to_string(state.held - 1) + " more in the last second)";
      lines.push_back(std::move(line));
      state.held = 0;
      state.lastLine = now;
    }
  }
  if (sink_) {
    for (const std::string& line : lines) sink_(line);
  }
}

}  // namespace quenlor::http
