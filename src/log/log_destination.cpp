/*
 * Hands log blocks to the process's standard error through a destination that holds no state.
 */
#include "log/log_destination.hpp"

#include <unistd.h>

#include "base/write_all.hpp"

namespace quenlor::log {

namespace {

class StandardError final : public LogDestination {
 public:
  Expected<std::size_t> write(std::string_view block) override {
    if (!writeAll(STDERR_FILENO, block)) return Error{ErrorKind::logger, "write to standard error failed"};
    // A partial count is never returned: the whole block or an error.
    return block.size();
  }
};

}  // namespace

std::shared_ptr<LogDestination> standardError() {
  return std::make_shared<StandardError>();
}

}  // namespace quenlor::log
