#include "log/process_log.hpp"

#include <utility>

#include "log/dated_line.hpp"

namespace quenlor::log {

ProcessLog::ProcessLog()
    : destination_(standardError()), queue_(queueBounds, exitWait, [this] { tellFolded(false); }) {}

// At exit the folds' held lines are queued too, and the queue then writes what it holds.
ProcessLog::~ProcessLog() {
  tellFolded(true);
}

ProcessLog& ProcessLog::instance() {
  static ProcessLog log;
  return log;
}

void ProcessLog::writeLine(std::initializer_list<std::string_view> operands) {
  std::string line = datedLine(operands);
  // Queued under the destination's lock, so a line queued after another carries the destination
  // current then or a later one, never an earlier one.
  std::lock_guard guard(lock_);
  if (destination_) queue_.push(destination_, std::move(line));
}

void ProcessLog::setDestination(std::shared_ptr<LogDestination> destination) {
  std::shared_ptr<LogDestination> previous;
  {
    std::lock_guard guard(lock_);
    previous = std::exchange(destination_, std::move(destination));
  }
  // The previous writer may be the last holder of its socket: let it go outside the lock.
}

std::shared_ptr<LineFold> ProcessLog::foldedLines() {
  auto fold = std::make_shared<LineFold>([this](const std::string& line) { writeLine({line}); },
                                         [this](LineFold::Clock::time_point when) { queue_.wakeAt(when); });
  std::lock_guard guard(foldsLock_);
  std::erase_if(folds_, [](const std::weak_ptr<LineFold>& gone) { return gone.expired(); });
  folds_.push_back(fold);
  return fold;
}

void ProcessLog::drain(std::chrono::milliseconds bound) {
  tellFolded(true);
  (void)queue_.drain(bound);
}

void ProcessLog::tellFolded(bool whateverTheTime) {
  std::vector<std::shared_ptr<LineFold>> folds;
  {
    std::lock_guard guard(foldsLock_);
    for (const auto& held : folds_) {
      if (auto fold = held.lock()) folds.push_back(std::move(fold));
    }
  }
  // Outside the lock: telling writes lines, and the last holder of a fold may be this thread.
  for (const auto& fold : folds) whateverTheTime ? fold->tellAll() : fold->tellHeld();
}

}  // namespace quenlor::log
