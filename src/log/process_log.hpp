#pragma once
// The one process-wide log. Every failure the service reports becomes one line, headed by the
// local date and time. Lines go to standard error until a scrape makes a system-logger
// connection the destination.
//
// Writing a line never waits for its destination: the line is queued, and the log's one writer
// thread hands the lines on in the order they were queued, one write each. A logger that stops
// reading thus stalls only that thread; when the queue is full, lines are dropped and counted.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "log/line_queue.hpp"
#include "log/log_destination.hpp"

namespace quenlor::log {

class ProcessLog {
 public:
  // Lines waiting for the writer: at most 4096 of them and 1 MiB (plus one line). A logger that
  // stalls past that costs lines, never the service's memory.
  static constexpr LineQueue::Bounds queueBounds{.lines = 4096, .bytes = 1 << 20};
  // How long the log, as the process ends, waits for the lines still queued.
  static constexpr std::chrono::milliseconds exitWait{2000};

  // The process's log; exists from the first call on (made before any thread starts) to exit.
  static ProcessLog& instance();

  // "YYYY/MM/DD HH:MM:SS " + operands joined by blanks + "\n", queued for the destination current
  // at the call. The clock is read and the line built before any lock is taken.
  void writeLine(std::initializer_list<std::string_view> operands);
  void writeLine(std::string_view message) { writeLine({message}); }
  void writeLine(const Error& error) { writeLine({std::string_view(error.message)}); }

  // Lines written after this returns go to `destination`; lines queued before it still go where
  // they were written to (each queued line carries its destination).
  void setDestination(std::shared_ptr<LogDestination> destination);

  // Blocks until every line written before the call has been handed to its destination.
  void flush() { queue_.flush(); }
  // Waits until every queued line is handed on, or `bound` has passed; before the process ends.
  void drain(std::chrono::milliseconds bound) { (void)queue_.drain(bound); }
  // Lines lost because the queue was full, since the start.
  std::uint64_t droppedLines() const { return queue_.droppedLines(); }

 private:
  ProcessLog();
  std::mutex lock_;  // over destination_, so a line is queued with the destination current then
  std::shared_ptr<LogDestination> destination_;
  LineQueue queue_;  // last: goes first, writing what is queued while the destination still exists
};

}  // namespace quenlor::log
