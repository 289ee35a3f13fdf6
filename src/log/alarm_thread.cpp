/*
 * Keeps a single pending time that at() can only move earlier; the thread sleeps until it comes,
 * clears it, calls due_ and waits for the next one.
 */
#include "log/alarm_thread.hpp"

#include <utility>

namespace quenlor::log {

AlarmThread::AlarmThread(std::function<void()> due)
    : due_(std::move(due)), thread_([this](std::stop_token stop) { run(stop); }) {}

void AlarmThread::at(Clock::time_point when) {
  {
    std::lock_guard guard(lock_);
    if (wanted_ && *wanted_ <= when) return;
    wanted_ = when;
  }
  changed_.notify_one();
}

void AlarmThread::run(std::stop_token stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, stop, [&] { return wanted_.has_value(); });
    if (stop.stop_requested()) return;
    const Clock::time_point when = *wanted_;
    // Woken early by an earlier time asked for: wait for that one instead.
    const bool earlier = changed_.wait_until(guard, stop, when, [&] { return !wanted_ || *wanted_ < when; });
    if (stop.stop_requested()) return;
    if (earlier) continue;
    // Cleared before the unlock, so a time asked for while due_ runs, even by due_ itself, stays
    // for the next turn.
    wanted_.reset();
    guard.unlock();
    if (due_) due_();
    guard.lock();
  }
}

}  // namespace quenlor::log
