#pragma once
// Where the process log's lines go: standard error or a system-logger connection.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace quenlor::log {

class LogDestination {
 public:
  virtual ~LogDestination() = default;
  // Hands one whole block on; returns the bytes accepted or an error. Called on the log's writer
  // thread, one block at a time.
  virtual Expected<std::size_t> write(std::string_view block) = 0;
};

// Standard error as a destination.
std::shared_ptr<LogDestination> standardError();

}  // namespace quenlor::log
