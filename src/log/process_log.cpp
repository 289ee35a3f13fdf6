#include "log/process_log.hpp"

#include <utility>

#include "log/dated_line.hpp"

namespace quenlor::log {

ProcessLog::ProcessLog() : destination_(standardError()), queue_(queueBounds, exitWait) {}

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

}  // namespace quenlor::log
