// Folded lines: the first of a kind at once, the rest of its second held and told as the latest
// with how many more there were; kinds apart; nothing held is lost, neither when the fold goes nor
// when the process log drains before the process ends.

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "log/line_fold.hpp"
#include "log/process_log.hpp"

namespace quenlor::log {
namespace {

using namespace std::chrono_literals;

// What a fold told, and the wake-ups it asked for.
struct Told {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<LineFold::Clock::time_point> wakes;

  LineFold fold() {
    return LineFold(
        [this](const std::string& line) {
          std::lock_guard guard(lock);
          lines.push_back(line);
        },
        [this](LineFold::Clock::time_point when) { wakes.push_back(when); });
  }
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    return std::exchange(lines, {});
  }
};

TEST(LineFold, TheFirstOfAKindAtOnceTheRestAsTheLatestWithHowManyMore) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> noted;  // kind, line
    std::vector<std::string> atOnce;
    std::vector<std::string> held;  // told by tellAll, in the order the kinds first came
  };
  const std::vector<Case> cases = {
      {"one line", {{"a", "a1"}}, {"a1"}, {}},
      {"two of a kind", {{"a", "a1"}, {"a", "a2"}}, {"a1"}, {"a2"}},
      {"five of a kind",
       {{"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"a", "a4"}, {"a", "a5"}},
       {"a1"},
       {"a5 (and 3 more in the last second)"}},
      {"kinds apart",
       {{"a", "a1"}, {"b", "b1"}, {"a", "a2"}, {"b", "b2"}, {"b", "b3"}},
       {"a1", "b1"},
       {"a2", "b3 (and 1 more in the last second)"}},
  };
  for (const Case& c : cases) {
    Told told;
    LineFold fold = told.fold();
    for (const auto& [kind, line] : c.noted) fold.note(kind, line);
    EXPECT_EQ(told.take(), c.atOnce) << c.what;
    fold.tellHeld();  // their second has not passed
    EXPECT_EQ(told.take(), std::vector<std::string>{}) << c.what;
    fold.tellAll();
    EXPECT_EQ(told.take(), c.held) << c.what;
    fold.tellAll();
    EXPECT_EQ(told.take(), std::vector<std::string>{}) << c.what;
  }
}

// A held line asks to be told a second after the line before it, and is, once that time has come.
TEST(LineFold, AHeldLineIsToldASecondAfterTheLastLine) {
  Told told;
  LineFold fold = told.fold();
  const auto before = LineFold::Clock::now();
  fold.note("a", "a1");
  const auto after = LineFold::Clock::now();
  fold.note("a", "a2");
  fold.note("a", "a3");
  ASSERT_FALSE(told.wakes.empty());
  for (const auto& when : told.wakes) {
    EXPECT_GE(when, before + LineFold::interval);
    EXPECT_LE(when, after + LineFold::interval);
  }
  std::this_thread::sleep_until(told.wakes.front());
  fold.tellHeld();
  EXPECT_EQ(told.take(), (std::vector<std::string>{"a1", "a3 (and 1 more in the last second)"}));
  // That line opened a new second: the next is held again.
  fold.note("a", "a4");
  EXPECT_EQ(told.take(), std::vector<std::string>{});
}

TEST(LineFold, AFoldThatGoesTellsWhatItHolds) {
  Told told;
  {
    LineFold fold = told.fold();
    fold.note("a", "a1");
    fold.note("a", "a2");
  }
  EXPECT_EQ(told.take(), (std::vector<std::string>{"a1", "a2"}));
}

// The process log is the one global: every test that redirects it puts standard error back.
struct DestinationRestorer {
  ~DestinationRestorer() { ProcessLog::instance().setDestination(standardError()); }
};

const std::regex floodLine("[0-9/]{10} [0-9:]{8} flood( \\(and ([0-9]+) more in the last second\\))?\n");

// How many noted lines the captured ones tell of; fails on a line of another form.
std::size_t toldOf(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const std::string& line : lines) {
    std::smatch parts;
    EXPECT_TRUE(std::regex_match(line, parts, floodLine)) << line;
    total += 1 + (parts[2].matched ? std::stoul(parts[2]) : 0);
  }
  return total;
}

// Threads that fail at once, as fast as they can: a few lines reach the log, and they tell of every
// failure once the log's writer has told the last second's line.
TEST(ProcessLogFold, AFloodFromManyThreadsIsAFewLinesThatCountEveryOne) {
  DestinationRestorer restore;
  auto captured = std::make_shared<testing::CapturedLog>();
  ProcessLog::instance().setDestination(captured);
  std::shared_ptr<LineFold> fold = ProcessLog::instance().foldedLines();
  constexpr std::size_t threads = 4;
  constexpr std::size_t each = 5000;
  {
    std::vector<std::jthread> writers;
    for (std::size_t t = 0; t < threads; ++t) {
      writers.emplace_back([&] {
        for (std::size_t i = 0; i < each; ++i) fold->note("flood", "flood");
      });
    }
  }
  std::vector<std::string> lines = captured->lines();
  for (int i = 0; i < 100 && toldOf(lines) < threads * each; ++i) {
    std::this_thread::sleep_for(50ms);
    lines = captured->lines();
  }
  EXPECT_EQ(toldOf(lines), threads * each);
  EXPECT_LE(lines.size(), 4u) << "more than a line a second";
  EXPECT_EQ(ProcessLog::instance().droppedLines(), 0u);
}

// Before the process ends the log drains: the folds' held lines are told then, their second
// passed or not.
TEST(ProcessLogFold, DrainTellsTheHeldLinesAtOnce) {
  DestinationRestorer restore;
  auto captured = std::make_shared<testing::CapturedLog>();
  ProcessLog::instance().setDestination(captured);
  std::shared_ptr<LineFold> fold = ProcessLog::instance().foldedLines();
  for (int i = 0; i < 3; ++i) fold->note("flood", "flood");
  ProcessLog::instance().drain(ProcessLog::exitWait);
  const auto lines = captured->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(" flood (and 1 more in the last second)\n")) << lines[1];
}

// Each fold keeps its own kinds: one that is flooded holds back nothing of another's.
TEST(ProcessLogFold, TwoFoldsHoldNothingOfEachOthers) {
  DestinationRestorer restore;
  auto captured = std::make_shared<testing::CapturedLog>();
  ProcessLog::instance().setDestination(captured);
  std::shared_ptr<LineFold> first = ProcessLog::instance().foldedLines();
  std::shared_ptr<LineFold> second = ProcessLog::instance().foldedLines();
  first->note("flood", "flood");
  first->note("flood", "flood");
  second->note("flood", "flood");
  EXPECT_EQ(captured->lines().size(), 2u);
  first.reset();
  EXPECT_EQ(toldOf(captured->lines()), 3u);
}

}  // namespace
}  // namespace quenlor::log
