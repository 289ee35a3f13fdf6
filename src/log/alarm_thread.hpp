#pragma once
// A wake-up on a thread of its own, asked for from any thread: `due` runs on that thread once the
// earliest time asked for since it last ran has come. For a part that has no event loop of its own
// (the process log), as LoopAlarm is for the server's loop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace quenlor::log {

class AlarmThread {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AlarmThread(std::function<void()> due);
  // Stops the thread; a wake-up not yet due does not run.
  ~AlarmThread() = default;
  AlarmThread(const AlarmThread&) = delete;
  AlarmThread& operator=(const AlarmThread&) = delete;

  // From any thread, `due` included.
  void at(Clock::time_point when);

 private:
  void run(std::stop_token stop);

  const std::function<void()> due_;
  std::mutex lock_;
  std::condition_variable_any changed_;
  std::optional<Clock::time_point> wanted_;  // guarded by lock_
  std::jthread thread_;                      // last: starts once the rest exists, stopped and joined first
};

}  // namespace quenlor::log
