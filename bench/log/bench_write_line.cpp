// One writeLine as its caller pays for it: the line built (clock, header, operands) and queued.
// The destination throws the lines away, so the log's writer thread is as fast as it can be. In a
// flood the writer falls behind and lines are dropped: the count is reported beside the time.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "log/dated_line.hpp"
#include "log/line_fold.hpp"
#include "log/process_log.hpp"

namespace {

using quenlor::Expected;
using quenlor::log::LogDestination;
using quenlor::log::ProcessLog;

class Discarding final : public LogDestination {
 public:
  Expected<std::size_t> write(std::string_view block) override { return block.size(); }
};

// A scrape's usual failure line.
const std::string message =
    "Get \"http://127.0.0.1:15672/api/queues?page=1&name=ecallmgr_fs_conferences_shared\": dial tcp "
    "127.0.0.1:15672: connect: connection refused";

// The line alone, without the queue: what the caller paid before the queue as well, less the write.
void BM_DatedLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlor::log::datedLine({message}));
}
BENCHMARK(BM_DatedLine);

void BM_WriteLine(benchmark::State& state) {
  ProcessLog& log = ProcessLog::instance();
  // Every thread, before its first line: none of them may reach standard error.
  log.setDestination(std::make_shared<Discarding>());
  const std::uint64_t droppedBefore = log.droppedLines();
  for (auto _ : state) log.writeLine({message});
  if (state.thread_index() == 0) {
    log.flush();
    state.counters["dropped"] = static_cast<double>(log.droppedLines() - droppedBefore);
  }
}
BENCHMARK(BM_WriteLine)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Every line kept: the writer is waited for, outside the timing, after each 1024 lines (a
// quarter of the queue's line bound).
void BM_WriteLineKept(benchmark::State& state) {
  ProcessLog& log = ProcessLog::instance();
  log.setDestination(std::make_shared<Discarding>());
  const std::uint64_t droppedBefore = log.droppedLines();
  std::size_t sinceFlush = 0;
  for (auto _ : state) {
    log.writeLine({message});
    if (++sinceFlush == 1024) {
      state.PauseTiming();
      log.flush();
      sinceFlush = 0;
      state.ResumeTiming();
    }
  }
  log.flush();
  state.counters["dropped"] = static_cast<double>(log.droppedLines() - droppedBefore);
}
BENCHMARK(BM_WriteLineKept);

// A client's failure as the scrape logs it, through a fold, from 1, 2 and 8 threads at once: the
// first of the second is queued, the rest are counted under the fold's lock.
void BM_WriteFolded(benchmark::State& state) {
  ProcessLog& log = ProcessLog::instance();
  log.setDestination(std::make_shared<Discarding>());
  static std::shared_ptr<quenlor::log::LineFold> fold;
  if (state.thread_index() == 0) fold = log.foldedLines();
  // The loop's start is a barrier for every thread: the fold is there before any of them uses it.
  for (auto _ : state) fold->note("broker failure", message);
  if (state.thread_index() == 0) {
    fold->tellAll();
    log.flush();
    fold.reset();
  }
}
BENCHMARK(BM_WriteFolded)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
