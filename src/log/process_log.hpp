#pragma once
// The one process-wide log. Every failure the service reports becomes one line, headed by the
// local date and time. Lines go to standard error until a scrape makes a system-logger
// connection the destination.
//
// Writing a line never waits for its destination: the line is queued, and the log's one writer
// thread hands the lines on in the order they were queued, one write each. A logger that stops
// reading thus stalls only that thread; when the queue is full, lines are dropped and counted.
//
// Lines a client can cause go through a fold (foldedLines()): however fast a client fails its
// requests, each kind costs the log a line a second, and no such flood fills the queue.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "log/line_fold.hpp"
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

  // A fold of its own for lines a client can cause (see LineFold), its lines written here, the
  // held ones told from the log's writer thread a second after the last, and by drain() whatever
  // their time. Kinds are the fold's own: two folds never hold each other's lines back.
  std::shared_ptr<LineFold> foldedLines();

  // Blocks until every line written before the call has been handed to its destination.
  void flush() { queue_.flush(); }
  // Tells every fold's held lines, then waits until every queued line is handed on, or `bound`
  // has passed; before the process ends.
  void drain(std::chrono::milliseconds bound);
  // Lines lost because the queue was full, since the start.
  std::uint64_t droppedLines() const { return queue_.droppedLines(); }

 private:
  ProcessLog();
  ~ProcessLog();
  // Tells the folds' held lines: those due, or all.
  void tellFolded(bool whateverTheTime);

  std::mutex lock_;  // over destination_, so a line is queued with the destination current then
  std::shared_ptr<LogDestination> destination_;
  std::mutex foldsLock_;
  std::vector<std::weak_ptr<LineFold>> folds_;  // guarded by foldsLock_
  // Last: goes first, writing what is queued while the destination still exists; its writer thread
  // also tells the folds' held lines when they are due.
  LineQueue queue_;
};

}  // namespace quenlor::log
