#pragma once
// The one process-wide log. Every failure the service reports becomes one line, headed by the
// local date and time. Lines go to standard error until a scrape makes a system-logger
// connection the destination.

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quenlor::log {

// Where the log's lines go: standard error or a system-logger connection.
class LogDestination {
 public:
  virtual ~LogDestination() = default;
  // Hands one whole block on; returns the bytes accepted or an error.
  virtual Expected<std::size_t> write(std::string_view block) = 0;
};

class ProcessLog {
 public:
  // The process's log; exists from the first call on (made before any thread starts) to exit.
  static ProcessLog& instance();

  // "YYYY/MM/DD HH:MM:SS " + operands joined by blanks + "\n", handed to the destination in one
  // write under the lock. The clock is read and the line built before the lock is taken.
  void writeLine(std::initializer_list<std::string_view> operands);
  void writeLine(std::string_view message) { writeLine({message}); }
  void writeLine(const Error& error) { writeLine({std::string_view(error.message)}); }

  void setDestination(std::shared_ptr<LogDestination> destination);

  // The header for a given time, for tests.
  static std::string header(std::time_t when);

 private:
  ProcessLog();
  std::mutex lock_;
  std::shared_ptr<LogDestination> destination_;
};

// Standard error as a destination.
std::shared_ptr<LogDestination> standardError();

}  // namespace quenlor::log
