#pragma once
// Lines on their way to their destinations: a bounded first-in first-out queue drained by one
// thread of its own, so whoever queues a line (an event loop, say) never waits for a destination
// that is slow or has stopped reading.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "log/log_destination.hpp"

namespace quenlor::log {

class LineQueue {
 public:
  // A line is taken while the queue holds fewer lines and fewer bytes than these (each at least
  // 1), so the bytes held pass the bound by at most one line.
  struct Bounds {
    std::size_t lines;
    std::size_t bytes;
  };

  using Clock = std::chrono::steady_clock;

  // Starts the writer thread. `stopWait`: how long the destructor waits for queued lines. `due`,
  // when given, runs on the writer thread, between two lines, once a time asked for by wakeAt has
  // come: so a part of the log that keeps time (the folds) needs no thread of its own.
  LineQueue(Bounds bounds, std::chrono::milliseconds stopWait, std::function<void()> due = {});
  // Waits up to stopWait for the queue to be written; then the writer stops after the line it is
  // writing and what is left is not written.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues the line for `destination` (not null), or, at a bound, drops it and counts it. Waits for nothing
  // but the queue's own lock. Lines dropped are told of by one line "N log lines dropped" written
  // to the destination of the last line kept before the first of them, right after that line: so
  // the notice stands where the lost lines began. Every line dropped until that notice is written
  // is counted in it, so a queue that stays full costs one notice a queue's worth of lines, not
  // one for each line that found room between drops.
  void push(std::shared_ptr<LogDestination> destination, std::string line);

  // Blocks until every line queued before the call has been handed to its destination. Not for a
  // destination's own write: the writer would wait for itself.
  void flush();

  // Waits until the queue is empty and its last line written, or `bound` has passed; true when
  // it is empty.
  bool drain(std::chrono::milliseconds bound);

  // From any thread, `due` included: `due` runs once `when` (or an earlier time asked for) has come.
  void wakeAt(Clock::time_point when);

  // Lines dropped at the bounds since the start.
  std::uint64_t droppedLines() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::shared_ptr<LogDestination> destination;
    std::string line;
    std::uint64_t droppedAfter = 0;  // lines dropped while this one held the notice
  };

  void writeQueued(std::stop_token stop);

  const Bounds bounds_;
  const std::chrono::milliseconds stopWait_;
  const std::function<void()> due_;
  std::mutex lock_;
  std::condition_variable_any queued_;  // a line was queued, a wake-up asked for, or a stop
  std::condition_variable written_;     // a line was handed on
  std::deque<Entry> entries_;
  // The entry that carries the notice of the lines being dropped, until the writer takes it; none
  // between notices. A deque's elements stay where they are as others come and go at its ends.
  Entry* noticeHolder_ = nullptr;
  std::size_t bytes_ = 0;                   // of the lines in entries_
  std::uint64_t accepted_ = 0;              // lines ever queued
  std::uint64_t handed_ = 0;                // of them, those handed to their destination
  std::optional<Clock::time_point> dueAt_;  // the earliest wake-up asked for and not yet run
  std::atomic<std::uint64_t> dropped_ = 0;
  std::jthread writer_;  // last: starts once the rest exists, and is stopped and joined first
};

}  // namespace quenlor::log
