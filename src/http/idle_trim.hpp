#pragma once
// Memory that a burst of clients made the allocator take (unfinished heads' read buffers, the
// connections themselves) goes back to the system once the burst is over: the allocator is trimmed
// a second after the listener went quiet again and once more five seconds later, never more often
// than once every five seconds. Without it the allocator keeps freed memory for a next burst that
// may never come.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <mutex>

#include "http/loop_alarm.hpp"

namespace quenlor::http {

class IdleTrim {
 public:
  using Clock = std::chrono::steady_clock;

  // The trim runs on `loop`, and only when `stillQuiet` says no new burst began meanwhile.
  IdleTrim(const boost::asio::any_io_executor& loop, std::function<bool()> stillQuiet);

  // From any thread: a burst has just ended.
  void burstOver();
  // See LoopAlarm::close.
  void close() { alarm_.close(); }

 private:
  void trim();

  const std::function<bool()> stillQuiet_;
  std::mutex lock_;
  Clock::time_point lastTrim_{};  // guarded by lock_
  bool followUp_ = false;         // guarded by lock_
  LoopAlarm alarm_;
};

}  // namespace quenlor::http
