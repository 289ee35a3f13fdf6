#pragma once
// Log lines that a client can cause (a failed scrape, a failed TLS handshake), at most one a second
// of each kind however many come: the first at once, then, a second after the last line told, the
// latest of those held back with how many more there were:
//   scrape timed out: the scrape's 10s ran out (and 9243 more in the last second)
// A flood thus costs the log a line a second a kind, and the operator still hears how many.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::log {

class LineFold {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string& line)>;
  // Asks for tellHeld() to be called at `when` or soon after; called under the fold's lock, so it
  // must not call back into the fold.
  using Wake = std::function<void(Clock::time_point when)>;

  static constexpr std::chrono::seconds interval{1};

  // Lines told go to `sink`, outside the fold's lock, on the thread that tells them.
  LineFold(Sink sink, Wake wake);
  // Tells what it still holds: a fold that goes loses no line.
  ~LineFold();
  LineFold(const LineFold&) = delete;
  LineFold& operator=(const LineFold&) = delete;

  // From any thread. `kind` names the family the line belongs to (the few a program has).
  void note(std::string_view kind, std::string line);
  // Tells each held line whose second has passed, and asks to be woken for the others.
  void tellHeld();
  // Tells every held line now, its second passed or not: before the process ends.
  void tellAll();

 private:
  struct Kind {
    std::string name;
    Clock::time_point lastLine{};  // the zero time point: none yet
    std::size_t held = 0;          // noted since lastLine and not told
    std::string latest;            // the last of those
  };
  void tell(bool whateverTheTime);

  const Sink sink_;
  const Wake wake_;
  std::mutex lock_;
  std::vector<Kind> kinds_;  // guarded by lock_; a handful, so searched in order
};

}  // namespace quenlor::log
