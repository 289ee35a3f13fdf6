#pragma once
// Destinations for tests of the log's queue. Each records the blocks it is handed in a journal
// that several can share, so a test sees the order across destinations. A gated one lets a write
// through only when the test allows it, so the log's writer is provably busy for as long as the
// test holds the gate.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log_destination.hpp"

namespace quenlor::log::testing {

class Journal {
 public:
  struct Entry {
    std::string destination;
    std::string block;
    bool operator==(const Entry&) const = default;
  };
  void add(const std::string& destination, std::string_view block) {
    std::lock_guard guard(lock_);
    entries_.push_back({destination, std::string(block)});
  }
  std::vector<Entry> entries() {
    std::lock_guard guard(lock_);
    return entries_;
  }

 private:
  std::mutex lock_;
  std::vector<Entry> entries_;
};

enum class Gate { open, shut };

class RecordingDestination final : public LogDestination {
 public:
  RecordingDestination(std::string name, std::shared_ptr<Journal> journal, Gate gate = Gate::open)
      : name_(std::move(name)), journal_(std::move(journal)), open_(gate == Gate::open) {}

  // A write waits at a shut gate for a permit, at most a minute: a test whose gate is never
  // opened then fails on timedOut() instead of hanging, and the gate opens for good.
  Expected<std::size_t> write(std::string_view block) override {
    std::unique_lock guard(lock_);
    ++entered_;
    changed_.notify_all();
    if (!changed_.wait_for(guard, std::chrono::minutes(1), [this] { return open_ || permits_ > 0; })) {
      timedOut_ = true;
      open_ = true;
    } else if (!open_) {
      --permits_;
    }
    journal_->add(name_, block);
    return block.size();
  }

  // Lets `count` more writes through a shut gate.
  void allow(std::size_t count) {
    std::lock_guard guard(lock_);
    permits_ += count;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Until `count` writes have begun (the last one possibly waiting at the gate); at most a minute.
  bool waitUntilEntered(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return entered_ >= count; });
  }
  bool timedOut() {
    std::lock_guard guard(lock_);
    return timedOut_;
  }

 private:
  const std::string name_;
  const std::shared_ptr<Journal> journal_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_;
  std::size_t permits_ = 0;
  std::size_t entered_ = 0;
  bool timedOut_ = false;
};

}  // namespace quenlor::log::testing
