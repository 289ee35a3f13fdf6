#pragma once
// A wake-up on one event loop, asked for from any thread: `due` runs on that loop once the
// earliest time asked for since it last ran has come. The owner closes it once the loop's threads
// have ended and before the loop itself goes; from then on it asks for nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace quenlor::http {

class LoopAlarm {
 public:
  using Clock = std::chrono::steady_clock;

  LoopAlarm(const boost::asio::any_io_executor& loop, std::function<void()> due);
  LoopAlarm(const LoopAlarm&) = delete;
  LoopAlarm& operator=(const LoopAlarm&) = delete;

  // From any thread.
  void at(Clock::time_point when);
  // After the loop's threads have ended: the timer goes before its loop does.
  void close();

 private:
  void arm();   // on the loop
  void fire();  // on the loop

  boost::asio::any_io_executor loop_;
  const std::function<void()> due_;
  std::mutex lock_;
  std::optional<Clock::time_point> wanted_;         // guarded by lock_
  bool closed_ = false;                             // guarded by lock_
  std::optional<boost::asio::steady_timer> timer_;  // used on the loop only
};

}  // namespace quenlor::http
