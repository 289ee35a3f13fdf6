// Many threads log at once, some through the process log and some straight to the writer: every
// line reaches the system logger whole, never mixed with another.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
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

namespace quenlor::log {
namespace {

using testing::Listener;
using testing::TempFolder;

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

}  // namespace
}  // namespace quenlor::log
