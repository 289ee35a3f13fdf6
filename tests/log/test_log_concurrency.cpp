// Many threads log at once, some through the process log and some straight to the writer: every
// line reaches the system logger whole, never mixed with another. Through the log's queue, lines
// keep the order they were written in, and each goes to the destination current when written.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "listeners.hpp"
#include "log/process_log.hpp"
#include "log/syslog_writer.hpp"
#include "recording_destination.hpp"

namespace quenlor::log {
namespace {

using testing::Journal;
using testing::Listener;
using testing::RecordingDestination;
using testing::TempFolder;

// The process log is the one global: every test that redirects it puts standard error back.
struct DestinationRestorer {
  ~DestinationRestorer() { ProcessLog::instance().setDestination(standardError()); }
};

// The blocks' bodies, split into words: "2024/06/05 14:03:09 flood 2 17\n" gives flood, 2, 17.
std::vector<std::string> wordsAfterHeader(const std::string& block) {
  std::vector<std::string> words;
  std::size_t start = 20;  // "YYYY/MM/DD HH:MM:SS "
  while (start < block.size()) {
    std::size_t end = block.find_first_of(" \n", start);
    if (end == std::string::npos) end = block.size();
    words.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

TEST(LogConcurrency, LinesNeverInterleave) {
  constexpr int loggingThreads = 4;
  constexpr int directThreads = 2;
  constexpr int linesPerThread = 25;
  // Lines longer than the socket's buffer go out in several pieces, so writes that were not
  // serialised would show up mixed.
  constexpr std::size_t paddingSize = 300000;
  // Each logging thread waits for its line to be written before the next, so the log's queue
  // holds at most one line a thread, and takes the last while the others are under its bound.
  static_assert((loggingThreads - 1) * (paddingSize + 100) < ProcessLog::queueBounds.bytes);
  std::string padding(paddingSize, '.');
  for (std::size_t i = 0; i < padding.size(); i += 97) padding[i] = static_cast<char>('a' + i % 26);

  TempFolder dir;
  Listener logger(SOCK_STREAM, dir / "dev-log");
  ASSERT_TRUE(logger.ok());

  std::string received;
  {
    auto opened = openSyslogWriter(190, "racer", {{SOCK_STREAM, dir / "dev-log"}});
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<SyslogWriter> writer = std::move(*opened);
    ASSERT_TRUE(logger.acceptOne());

    // Reads until the writer's socket closes, so senders never stall on a full buffer; gives up
    // after a quiet minute rather than hang (a sanitizer build on a busy machine is slow).
    std::thread reader([&] {
      char buffer[65536];
      for (;;) {
        pollfd ready{logger.connection(), POLLIN, 0};
        if (::poll(&ready, 1, 60000) != 1) return;
        const ssize_t n = ::read(logger.connection(), buffer, sizeof buffer);
        if (n <= 0) return;
        received.append(buffer, static_cast<std::size_t>(n));
      }
    });

    ProcessLog::instance().setDestination(writer);
    std::vector<std::thread> threads;
    for (int t = 0; t < loggingThreads + directThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < linesPerThread; ++i) {
          const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding;
          if (t < loggingThreads) {
            ProcessLog::instance().writeLine(Error{ErrorKind::server, text});
            ProcessLog::instance().flush();
          } else {
            (void)writer->write(text);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ProcessLog::instance().setDestination(standardError());
    writer.reset();  // the last holder: closes the socket and ends the reader
    reader.join();
  }

  const std::regex head("<190>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} racer\\[" +
                        std::to_string(::getpid()) + "\\]: ");
  const std::regex dated("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  const std::regex marker("t([0-9]+) n([0-9]+) ");
  std::map<std::pair<int, int>, int> seen;
  std::size_t start = 0;
  for (std::size_t end = received.find('\n'); end != std::string::npos; end = received.find('\n', start)) {
    // Checked piece by piece: the padding is too long for a regular expression.
    std::string_view line(received.data() + start, end - start);
    start = end + 1;
    ASSERT_GE(line.size(), padding.size());
    const std::string_view tail = line.substr(line.size() - padding.size());
    ASSERT_TRUE(tail == padding) << "a line was split or mixed";
    std::string front(line.substr(0, line.size() - padding.size()));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(front, match, head, std::regex_constants::match_continuous)) << front;
    front.erase(0, static_cast<std::size_t>(match.length(0)));
    if (std::regex_search(front, match, dated, std::regex_constants::match_continuous)) {
      front.erase(0, static_cast<std::size_t>(match.length(0)));
    }
    ASSERT_TRUE(std::regex_match(front, match, marker)) << front;
    ++seen[{std::stoi(match[1]), std::stoi(match[2])}];
  }
  EXPECT_EQ(start, received.size()) << "trailing partial line";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>((loggingThreads + directThreads) * linesPerThread));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << "t" << key.first << " n" << key.second;
}

// Each thread's lines arrive in the order it wrote them; lines handed from thread to thread, each
// written after the one before it by another thread, arrive in that order too.
TEST(LogConcurrency, OrderKeptAcrossThreads) {
  constexpr int floodThreads = 4;
  constexpr int floodLines = 300;
  constexpr int relayThreads = 3;
  constexpr int relayLines = 300;
  static_assert(floodThreads * floodLines + relayLines < ProcessLog::queueBounds.lines, "nothing dropped");
  DestinationRestorer restore;
  ProcessLog& log = ProcessLog::instance();
  auto journal = std::make_shared<Journal>();
  log.setDestination(std::make_shared<RecordingDestination>("all", journal));
  const std::uint64_t droppedBefore = log.droppedLines();

  struct Baton {
    std::mutex lock;
    std::condition_variable passed;
    int next = 0;
  } baton;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < floodThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < floodLines; ++i) log.writeLine({"flood", std::to_string(t), std::to_string(i)});
      });
    }
    for (int r = 0; r < relayThreads; ++r) {
      threads.emplace_back([&log, &baton, r] {
        std::unique_lock guard(baton.lock);
        for (;;) {
          const bool mine = baton.passed.wait_for(guard, std::chrono::minutes(1), [&] {
            return baton.next % relayThreads == r || baton.next >= relayLines;
          });
          if (!mine || baton.next >= relayLines) return;
          log.writeLine({"relay", std::to_string(baton.next)});
          ++baton.next;
          baton.passed.notify_all();
        }
      });
    }
  }
  log.flush();

  std::vector<int> floodNext(floodThreads, 0);
  int relayNext = 0;
  for (const auto& entry : journal->entries()) {
    const auto words = wordsAfterHeader(entry.block);
    if (words.size() == 3 && words[0] == "flood") {
      const int t = std::stoi(words[1]);
      ASSERT_TRUE(t >= 0 && t < floodThreads) << entry.block;
      EXPECT_EQ(std::stoi(words[2]), floodNext[t]++) << entry.block;
    } else if (words.size() == 2 && words[0] == "relay") {
      EXPECT_EQ(std::stoi(words[1]), relayNext++) << entry.block;
    } else {
      ADD_FAILURE() << "unexpected line " << entry.block;
    }
  }
  for (int t = 0; t < floodThreads; ++t) EXPECT_EQ(floodNext[t], floodLines) << t;
  EXPECT_EQ(relayNext, relayLines);
  EXPECT_EQ(log.droppedLines(), droppedBefore);
}

// While threads write, the destination changes again and again: a line written right after a
// change goes to the new destination, and each thread's lines still arrive in order, once each.
TEST(LogConcurrency, DestinationChangesWhileThreadsWrite) {
  constexpr int writerThreads = 4;
  constexpr int linesPerThread = 500;
  constexpr int changes = 100;
  static_assert(writerThreads * linesPerThread + changes < ProcessLog::queueBounds.lines, "nothing dropped");
  DestinationRestorer restore;
  ProcessLog& log = ProcessLog::instance();
  auto journal = std::make_shared<Journal>();
  const std::shared_ptr<LogDestination> destinations[] = {
      std::make_shared<RecordingDestination>("even", journal),
      std::make_shared<RecordingDestination>("odd", journal)};
  log.setDestination(destinations[1]);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < writerThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < linesPerThread; ++i)
          log.writeLine({"line", std::to_string(t), std::to_string(i)});
      });
    }
    for (int k = 0; k < changes; ++k) {
      log.setDestination(destinations[k % 2]);
      log.writeLine({"change", std::to_string(k)});
    }
  }
  log.flush();

  std::vector<int> next(writerThreads, 0);
  int changesSeen = 0;
  for (const auto& entry : journal->entries()) {
    const auto words = wordsAfterHeader(entry.block);
    if (words.size() == 3 && words[0] == "line") {
      const int t = std::stoi(words[1]);
      ASSERT_TRUE(t >= 0 && t < writerThreads) << entry.block;
      EXPECT_EQ(std::stoi(words[2]), next[t]++) << entry.block;
    } else if (words.size() == 2 && words[0] == "change") {
      const int k = std::stoi(words[1]);
      EXPECT_EQ(k, changesSeen++) << entry.block;
      EXPECT_EQ(entry.destination, k % 2 == 0 ? "even" : "odd") << entry.block;
    } else {
      ADD_FAILURE() << "unexpected line " << entry.block;
    }
  }
  for (int t = 0; t < writerThreads; ++t) EXPECT_EQ(next[t], linesPerThread) << t;
  EXPECT_EQ(changesSeen, changes);
}

}  // namespace
}  // namespace quenlor::log
