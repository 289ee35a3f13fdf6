/*
 * Passes a line on at once when its kind has been quiet for a full interval; otherwise it keeps
 * the latest line and a count, and asks for a wake-up. Held lines leave through tell(), which
 * restarts the kind's interval.
 */
#include "log/line_fold.hpp"

#include <algorithm>
#include <utility>

namespace quenlor::log {

LineFold::LineFold(Sink sink, Wake wake) : sink_(std::move(sink)), wake_(std::move(wake)) {}

LineFold::~LineFold() {
  tellAll();
}

void LineFold::note(std::string_view kind, std::string line) {
  const auto now = Clock::now();
  {
    std::lock_guard guard(lock_);
    auto found = std::find_if(kinds_.begin(), kinds_.end(), [kind](const Kind& k) { return k.name == kind; });
    if (found == kinds_.end()) {
      found = kinds_.emplace(kinds_.end());
      found->name = kind;
    }
    Kind& state = *found;
    const bool quiet = state.lastLine == Clock::time_point{} || now - state.lastLine >= interval;
    // While something is held, a new line joins it even after the interval has passed, so it
    // cannot overtake the held one.
    if (!quiet || state.held > 0) {
      ++state.held;
      state.latest = std::move(line);
      if (wake_) wake_(state.lastLine + interval);
      return;
    }
    state.lastLine = now;
  }
  if (sink_) sink_(line);
}

void LineFold::tellHeld() {
  tell(false);
}

void LineFold::tellAll() {
  tell(true);
}

void LineFold::tell(bool whateverTheTime) {
  const auto now = Clock::now();
  std::vector<std::string> lines;
  {
    std::lock_guard guard(lock_);
    for (Kind& state : kinds_) {
      if (state.held == 0) continue;
      if (!whateverTheTime && now - state.lastLine < interval) {
        if (wake_) wake_(state.lastLine + interval);
        continue;
      }
      std::string line = std::move(state.latest);
      // The count includes the line being told: after lines at 0, 0.3 and 0.6 s, held is 2 and the
      // third goes out with "and 1 more".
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

}  // namespace quenlor::log
