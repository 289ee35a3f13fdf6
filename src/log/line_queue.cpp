#include "log/line_queue.hpp"

#include <cassert>
#include <utility>

#include "log/dated_line.hpp"

namespace quenlor::log {

LineQueue::LineQueue(Bounds bounds, std::chrono::milliseconds stopWait, std::function<void()> due)
    : bounds_(bounds),
      stopWait_(stopWait),
      due_(std::move(due)),
      writer_([this](std::stop_token stop) { writeQueued(stop); }) {
  assert(bounds.lines > 0 && bounds.bytes > 0);
}

LineQueue::~LineQueue() {
  (void)drain(stopWait_);
}

void LineQueue::push(std::shared_ptr<LogDestination> destination, std::string line) {
  bool wasEmpty = false;
  {
    std::lock_guard guard(lock_);
    if (entries_.size() >= bounds_.lines || bytes_ >= bounds_.bytes) {
      // At a bound the queue is never empty (both bounds are at least 1).
      if (noticeHolder_ == nullptr) noticeHolder_ = &entries_.back();
      ++noticeHolder_->droppedAfter;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    wasEmpty = entries_.empty();
    bytes_ += line.size();
    entries_.push_back(Entry{std::move(destination), std::move(line)});
    ++accepted_;
  }
  // The writer waits only on an empty queue: a line behind others costs no wake-up.
  if (wasEmpty) queued_.notify_one();
}

void LineQueue::flush() {
  std::unique_lock guard(lock_);
  const std::uint64_t queuedBefore = accepted_;
  written_.wait(guard, [&] { return handed_ >= queuedBefore; });
}

bool LineQueue::drain(std::chrono::milliseconds bound) {
  std::unique_lock guard(lock_);
  return written_.wait_for(guard, bound, [&] { return handed_ == accepted_; });
}

void LineQueue::wakeAt(Clock::time_point when) {
  {
    std::lock_guard guard(lock_);
    if (dueAt_ && *dueAt_ <= when) return;
    dueAt_ = when;
  }
  queued_.notify_one();
}

void LineQueue::writeQueued(std::stop_token stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    const auto ready = [&] { return !entries_.empty() || (dueAt_ && Clock::now() >= *dueAt_); };
    if (dueAt_) {
      // Woken before it by a line or an earlier wake-up: the loop looks again.
      queued_.wait_until(guard, stop, *dueAt_, ready);
    } else {
      queued_.wait(guard, stop, [&] { return !entries_.empty() || dueAt_; });
    }
    if (stop.stop_requested()) return;
    if (dueAt_ && Clock::now() >= *dueAt_) {
      dueAt_.reset();
      guard.unlock();
      if (due_) due_();
      guard.lock();
      continue;
    }
    if (entries_.empty()) continue;
    if (noticeHolder_ == &entries_.front()) noticeHolder_ = nullptr;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    bytes_ -= entry.line.size();
    guard.unlock();

    (void)entry.destination->write(entry.line);
    if (entry.droppedAfter > 0) {
      (void)entry.destination->write(datedLine({std::to_string(entry.droppedAfter) + " log lines dropped"}));
    }
    // The last holder of a replaced logger connection closes it here, outside the lock.
    entry.destination.reset();

    guard.lock();
    ++handed_;
    written_.notify_all();
  }
}

}  // namespace quenlor::log
