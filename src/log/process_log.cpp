#include "log/process_log.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "base/print_line.hpp"
#include "base/write_all.hpp"

namespace quenlor::log {

namespace {

class StandardError final : public LogDestination {
 public:
  Expected<std::size_t> write(std::string_view block) override {
    if (!writeAll(STDERR_FILENO, block)) return Error{ErrorKind::logger, "write to standard error failed"};
    return block.size();
  }
};

}  // namespace

std::shared_ptr<LogDestination> standardError() {
  return std::make_shared<StandardError>();
}

ProcessLog::ProcessLog() : destination_(standardError()) {}

ProcessLog& ProcessLog::instance() {
  static ProcessLog log;
  return log;
}

std::string ProcessLog::header(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void ProcessLog::writeLine(std::initializer_list<std::string_view> operands) {
  std::string line = header(std::time(nullptr));
  appendPrintLine(line, operands);
  std::lock_guard guard(lock_);
  if (destination_) (void)destination_->write(line);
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
