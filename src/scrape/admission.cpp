#include "scrape/admission.hpp"

#include <string>

#include "log/process_log.hpp"

namespace quenlor::scrape {

namespace {

constexpr std::chrono::seconds refusalLogInterval{1};

}  // namespace

bool Admission::enter() {
  if (count_.fetch_add(1) < limit_ || limit_ == 0) return true;
  count_.fetch_sub(1);
  return false;
}

// One line a second at most, however many scrapes a burst brings; the count says how many.
void Admission::noteRefusal() {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock guard(refusalLock_);
  ++refusedSinceLine_;
  if (lastLine_ != std::chrono::steady_clock::time_point{} && now - lastLine_ < refusalLogInterval) return;
  logRefusals(guard, now);
}

// When a scrape ends after a burst, the refusals counted since the last line are told. Without
// refusals (nearly always) this costs the scrape no lock and no clock.
void Admission::leave() {
  count_.fetch_sub(1);
  if (refusedSinceLine_.load() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock guard(refusalLock_);
  if (refusedSinceLine_ == 0 || now - lastLine_ < refusalLogInterval) return;
  logRefusals(guard, now);
}

void Admission::logRefusals(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point now) {
  const long refused = refusedSinceLine_.exchange(0);
  lastLine_ = now;
  guard.unlock();
  log::ProcessLog::instance().writeLine({"scrape refused: " + std::to_string(limit_) +
                                         " scrapes already in flight; " + std::to_string(refused) +
                                         (refused == 1 ? " scrape" : " scrapes") + " answered 503"});
}

}  // namespace quenlor::scrape
