#pragma once
// A process-log destination that keeps every block it is handed, for tests that read the log back.
// Safe for the many threads that write lines at once.
//
// Lines reach their destination on the process log's writer thread, a moment after writeLine
// returns: lines() first waits for every line written before it was called.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/process_log.hpp"

namespace quenlor::log::testing {

class CapturedLog final : public LogDestination {
 public:
  Expected<std::size_t> write(std::string_view block) override {
    std::lock_guard guard(lock_);
    lines_.emplace_back(block);
    return block.size();
  }
  std::vector<std::string> lines() {
    ProcessLog::instance().flush();
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace quenlor::log::testing
