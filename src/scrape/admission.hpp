#pragma once
// The cap on scrapes in flight at once, and the log line that tells how many were refused: a flood
// must not reach the broker, the logger or the descriptors.

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace quenlor::scrape {

class Admission {
 public:
  // At most `limit` scrapes at once; 0: no cap.
  explicit Admission(long limit) : limit_(limit) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  long limit() const { return limit_; }

  // A slot for one scrape, or false when every one is taken.
  bool enter();
  // The slot of a scrape that entered is free again.
  void leave();
  // A scrape was turned away: counted, and told in one line a second at most.
  void noteRefusal();

  // Holds a slot from a successful enter() until it goes out of scope.
  class Slot {
   public:
    explicit Slot(Admission& admission) : admission_(&admission) {}
    ~Slot() {
      if (admission_ != nullptr) admission_->leave();
    }
    Slot(Slot&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    Admission* admission_;
  };

 private:
  void logRefusals(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point now);

  const long limit_;
  std::atomic<long> count_{0};

  std::mutex refusalLock_;  // guards lastLine_ and the taking of refusedSinceLine_
  std::atomic<long> refusedSinceLine_{0};
  std::chrono::steady_clock::time_point lastLine_{};
};

}  // namespace quenlor::scrape
