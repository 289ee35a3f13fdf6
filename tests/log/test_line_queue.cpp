// The log's queue: a line is queued and the call returns, whatever its destination does; lines
// beyond the bounds are dropped and told of in their place; each line goes where it was written
// to, in the order written; drain and the queue's end write what is queued.

#include <chrono>
#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/line_queue.hpp"
#include "log/process_log.hpp"
#include "recording_destination.hpp"

namespace quenlor::log {
namespace {

using testing::Gate;
using testing::Journal;
using testing::RecordingDestination;

// The process log is the one global: every test that redirects it puts standard error back.
struct DestinationRestorer {
  ~DestinationRestorer() { ProcessLog::instance().setDestination(standardError()); }
};

// The journal's blocks without their date header; a block without one is kept whole.
std::vector<std::string> bodies(Journal& journal) {
  static const std::regex header("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> out;
  for (const auto& entry : journal.entries()) {
    std::smatch match;
    if (std::regex_search(entry.block, match, header, std::regex_constants::match_continuous)) {
      out.push_back(entry.block.substr(static_cast<std::size_t>(match.length(0))));
    } else {
      out.push_back(entry.block);
    }
  }
  return out;
}

// The writer is held inside the first write while the test writes past the bound; each call
// returns (the gate opens only by this thread, later). Then the writer is let through two lines
// and held again, and a later line finds room: the notice comes after every kept line and before
// that later one.
TEST(ProcessLogQueue, WriteLineReturnsWhileTheDestinationIsHeldAndDropsAreToldInPlace) {
  DestinationRestorer restore;
  ProcessLog& log = ProcessLog::instance();
  auto journal = std::make_shared<Journal>();
  auto held = std::make_shared<RecordingDestination>("held", journal, Gate::shut);
  const std::uint64_t droppedBefore = log.droppedLines();
  log.setDestination(held);

  log.writeLine("first");
  ASSERT_TRUE(held->waitUntilEntered(1)) << "the writer never took the first line";
  const std::size_t kept = ProcessLog::queueBounds.lines;
  for (std::size_t i = 0; i < kept + 7; ++i) log.writeLine({"line", std::to_string(i)});
  EXPECT_FALSE(held->timedOut()) << "a writeLine waited for the destination";
  EXPECT_EQ(log.droppedLines() - droppedBefore, 7u);

  held->allow(2);  // "first" and "line 0"; the writer then waits in "line 1"
  ASSERT_TRUE(held->waitUntilEntered(3));
  log.writeLine("later");
  held->open();
  log.flush();

  std::vector<std::string> expected = {"first\n"};
  for (std::size_t i = 0; i < kept; ++i) expected.push_back("line " + std::to_string(i) + "\n");
  expected.push_back("7 log lines dropped\n");
  expected.push_back("later\n");
  const auto written = bodies(*journal);
  EXPECT_EQ(written, expected);
  const std::regex datedLine("[0-9/]{10} [0-9:]{8} [a-z0-9 ]+\n");
  for (const auto& entry : journal->entries())
    EXPECT_TRUE(std::regex_match(entry.block, datedLine)) << entry.block;
  EXPECT_EQ(log.droppedLines() - droppedBefore, 7u);
}

TEST(ProcessLogQueue, LinesQueuedBeforeSetDestinationGoWhereTheyWereWritten) {
  DestinationRestorer restore;
  ProcessLog& log = ProcessLog::instance();
  auto journal = std::make_shared<Journal>();
  auto before = std::make_shared<RecordingDestination>("before", journal, Gate::shut);
  auto after = std::make_shared<RecordingDestination>("after", journal);
  log.setDestination(before);
  log.writeLine("b1");
  ASSERT_TRUE(before->waitUntilEntered(1));
  log.writeLine("b2");  // still queued when the destination changes
  log.setDestination(after);
  log.writeLine("a1");
  log.writeLine("a2");
  before->open();
  log.flush();

  const auto entries = journal->entries();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"before", "b1\n"}, {"before", "b2\n"}, {"after", "a1\n"}, {"after", "a2\n"}};
  const auto written = bodies(*journal);
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].destination, expected[i].first) << i;
    EXPECT_EQ(written[i], expected[i].second) << i;
  }
}

TEST(ProcessLogQueue, DrainReturnsOnceQueuedLinesAreWrittenOrTheBoundPassed) {
  DestinationRestorer restore;
  ProcessLog& log = ProcessLog::instance();
  auto journal = std::make_shared<Journal>();
  auto held = std::make_shared<RecordingDestination>("held", journal, Gate::shut);
  log.setDestination(held);
  // Enough lines that writing them, once the gate opens, takes the writer a while.
  const std::size_t lines = ProcessLog::queueBounds.lines - 1;
  for (std::size_t i = 0; i < lines; ++i) log.writeLine({"line", std::to_string(i)});
  ASSERT_TRUE(held->waitUntilEntered(1));

  // The gate is shut: only the bound can end this one.
  log.drain(std::chrono::milliseconds(1));
  EXPECT_TRUE(journal->entries().empty());

  std::jthread opener([held] { held->open(); });
  log.drain(std::chrono::minutes(1));
  const auto written = bodies(*journal);
  ASSERT_EQ(written.size(), lines);
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], "line " + std::to_string(i) + "\n");
  EXPECT_FALSE(held->timedOut());
}

// The bounds count the lines waiting, not the one being written; a line is taken while the queue
// is under both, so one line longer than the byte bound still gets through an empty queue.
TEST(LineQueue, LinesAndBytesBound) {
  struct Case {
    const char* what;
    LineQueue::Bounds bounds;
    std::vector<std::size_t> sizes;  // of the lines written while the writer is held
    std::size_t kept;                // the first this many are kept, the rest dropped
  };
  const std::vector<Case> cases = {
      {"line bound", {3, 1000}, {10, 10, 10, 10, 10}, 3},
      {"byte bound", {100, 25}, {10, 10, 10, 10}, 3},
      {"byte bound met exactly", {100, 20}, {10, 10, 1}, 2},
      {"one line over the byte bound", {100, 10}, {50, 1}, 1},
      {"under both", {4, 100}, {10, 10, 10, 10}, 4},
  };
  for (const Case& c : cases) {
    auto journal = std::make_shared<Journal>();
    auto held = std::make_shared<RecordingDestination>("held", journal, Gate::shut);
    std::vector<std::string> expected = {"first\n"};
    {
      LineQueue queue(c.bounds, std::chrono::minutes(1));
      queue.push(held, "first\n");
      ASSERT_TRUE(held->waitUntilEntered(1)) << c.what;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        std::string line(c.sizes[i] - 1, static_cast<char>('a' + i));
        line += '\n';
        if (i < c.kept) expected.push_back(line);
        queue.push(held, line);
      }
      const std::size_t dropped = c.sizes.size() - c.kept;
      EXPECT_EQ(queue.droppedLines(), dropped) << c.what;
      if (dropped > 0) expected.push_back(std::to_string(dropped) + " log lines dropped\n");
      held->open();
      queue.flush();
    }
    EXPECT_EQ(bodies(*journal), expected) << c.what;
  }
}

// Each notice counts the lines dropped since the one before; the total goes on counting.
TEST(LineQueue, EachNoticeCountsTheDropsSinceTheLast) {
  auto journal = std::make_shared<Journal>();
  auto held = std::make_shared<RecordingDestination>("held", journal, Gate::shut);
  LineQueue queue({2, 1000}, std::chrono::minutes(1));
  queue.push(held, "first\n");
  ASSERT_TRUE(held->waitUntilEntered(1));
  for (const char* line : {"a\n", "b\n", "c\n", "d\n", "e\n"}) queue.push(held, line);
  held->allow(4);  // first, a, b and the notice: the queue is empty once the notice is begun
  ASSERT_TRUE(held->waitUntilEntered(4));
  queue.push(held, "f\n");
  ASSERT_TRUE(held->waitUntilEntered(5));  // the writer is held in f
  for (const char* line : {"g\n", "h\n", "i\n"}) queue.push(held, line);
  held->open();
  queue.flush();
  EXPECT_EQ(bodies(*journal), (std::vector<std::string>{"first\n", "a\n", "b\n", "3 log lines dropped\n",
                                                        "f\n", "g\n", "h\n", "1 log lines dropped\n"}));
  EXPECT_EQ(queue.droppedLines(), 4u);
}

// A line that finds room between drops does not start a notice of its own: every line dropped
// until the notice is written counts in that one notice.
TEST(LineQueue, DropsUntilTheNoticeIsWrittenShareIt) {
  auto journal = std::make_shared<Journal>();
  auto held = std::make_shared<RecordingDestination>("held", journal, Gate::shut);
  LineQueue queue({2, 1000}, std::chrono::minutes(1));
  queue.push(held, "first\n");
  ASSERT_TRUE(held->waitUntilEntered(1));
  for (const char* line : {"a\n", "b\n", "c\n"}) queue.push(held, line);  // c dropped
  held->allow(1);                                                         // first; the writer waits in a
  ASSERT_TRUE(held->waitUntilEntered(2));
  queue.push(held, "x\n");  // finds the room a left
  queue.push(held, "y\n");  // dropped
  held->open();
  queue.flush();
  EXPECT_EQ(bodies(*journal),
            (std::vector<std::string>{"first\n", "a\n", "b\n", "2 log lines dropped\n", "x\n"}));
}

// A queue that stays full, its writer taking one line as two come: the notices count every line
// dropped, and between two of them stands at least a queue's worth of kept lines, not one.
TEST(LineQueue, AQueueThatStaysFullCostsANoticeAQueuesWorthOfLines) {
  constexpr std::size_t bound = 4;
  constexpr std::size_t rounds = 40;
  auto journal = std::make_shared<Journal>();
  auto held = std::make_shared<RecordingDestination>("held", journal, Gate::shut);
  std::uint64_t dropped = 0;
  {
    LineQueue queue({bound, 1 << 20}, std::chrono::minutes(1));
    queue.push(held, "first\n");
    ASSERT_TRUE(held->waitUntilEntered(1));
    for (std::size_t round = 0; round < rounds; ++round) {
      queue.push(held, "kept?\n");
      queue.push(held, "kept?\n");
      held->allow(1);
      // The writer has begun the next block: a line, or a notice after it.
      ASSERT_TRUE(held->waitUntilEntered(round + 2));
    }
    dropped = queue.droppedLines();
    held->open();
    queue.flush();
  }
  ASSERT_GT(dropped, rounds / 2);
  const std::regex notice("([0-9]+) log lines dropped\n");
  std::uint64_t counted = 0;
  std::size_t keptSinceNotice = bound;
  std::size_t notices = 0;
  for (const std::string& body : bodies(*journal)) {
    std::smatch parts;
    if (!std::regex_match(body, parts, notice)) {
      ++keptSinceNotice;
      continue;
    }
    ++notices;
    counted += std::stoull(parts[1]);
    EXPECT_GE(keptSinceNotice, bound) << "notice " << notices;
    keptSinceNotice = 0;
  }
  EXPECT_EQ(counted, dropped);
  EXPECT_LE(notices, rounds / bound + 1);
}

// The notice goes where the last kept line before the drops went.
TEST(LineQueue, NoticeFollowsTheLastKeptLinesDestination) {
  auto journal = std::make_shared<Journal>();
  auto held = std::make_shared<RecordingDestination>("held", journal, Gate::shut);
  auto other = std::make_shared<RecordingDestination>("other", journal);
  LineQueue queue({1, 1000}, std::chrono::minutes(1));
  queue.push(held, "first\n");
  ASSERT_TRUE(held->waitUntilEntered(1));
  queue.push(other, "kept\n");
  queue.push(held, "dropped\n");
  held->open();
  queue.flush();
  const auto entries = journal->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].destination, "other");
  EXPECT_EQ(entries[2].destination, "other");
  EXPECT_EQ(bodies(*journal)[2], "1 log lines dropped\n");
}

// Going away, the queue first writes what it holds (the gate may open before or after).
TEST(LineQueue, EndingWritesWhatIsQueued) {
  auto journal = std::make_shared<Journal>();
  auto held = std::make_shared<RecordingDestination>("held", journal, Gate::shut);
  {
    std::jthread opener;
    LineQueue queue({100, 1 << 20}, std::chrono::minutes(1));
    for (int i = 0; i < 50; ++i) queue.push(held, std::to_string(i) + "\n");
    ASSERT_TRUE(held->waitUntilEntered(1));
    opener = std::jthread([held] { held->open(); });
  }
  const auto written = bodies(*journal);
  ASSERT_EQ(written.size(), 50u);
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], std::to_string(i) + "\n");
}

}  // namespace
}  // namespace quenlor::log
