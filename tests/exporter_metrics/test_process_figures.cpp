// The process figures: the /proc lines they come from, parsed from fixed text, and the figures of
// this test process itself, which the test moves (descriptors, memory, CPU time).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "exporter_metrics/process_figures.hpp"

namespace quenlor::exporter_metrics {
namespace {

// A real line of /proc/PID/stat, its command name replaced by each case's.
std::string statLine(const std::string& command) {
  return "812 (" + command +
         ") S 1 812 812 0 -1 4194560 1532 0 0 0 37 21 0 0 20 0 5 0 123456 1048576000 3072 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 17415 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcessFigures, StatLineFieldsWhateverTheCommandName) {
  for (const std::string command : {"quenlor-exporte", "a b", "x) S 9 9 (y", ")", ""}) {
    const auto fields = parseStatLine(statLine(command));
    ASSERT_TRUE(fields) << command;
    EXPECT_EQ(fields->userTicks, 37u) << command;
    EXPECT_EQ(fields->systemTicks, 21u) << command;
    EXPECT_EQ(fields->startTicks, 123456u) << command;
    EXPECT_EQ(fields->virtualBytes, 1048576000u) << command;
    EXPECT_EQ(fields->residentPages, 3072u) << command;
  }
}

TEST(ProcessFigures, StatLinesThatAreNotOne) {
  const std::string whole = statLine("x");
  const std::string cases[] = {
      "",
      "812 quenlor S 1 812",                  // no command in parentheses
      whole.substr(0, whole.find(" 3072 ")),  // cut before the resident pages
      "812 (x) S 1 812 812 0 -1 4194560 1532 0 0 0 3a7 21 0 0 20 0 5 0 123456 1048576000 3072\n",
      "812 (x) S 1 812 812 0 -1 4194560 1532 0 0 0 37 21 0 0 20 0 5 0 123456 1048576000 -3\n",
  };
  for (const std::string& line : cases) EXPECT_FALSE(parseStatLine(line)) << line;
}

TEST(ProcessFigures, BootTimeFromProcStat) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bootTime;
  };
  const Case cases[] = {
      {"cpu  1 2 3\ncpu0 1 2 3\nintr 5 0 0\nctxt 99\nbtime 1765400000\nprocesses 12\n", 1765400000},
      {"btime 42", 42},
      {"cpu  1 2 3\nbtimes 7\nbtime  8\n", 8},
      {"cpu  1 2 3\nctxt 99\n", std::nullopt},
      {"btime x\n", std::nullopt},
      {"btime 5 6\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseBootTime(c.text), c.bootTime) << c.text;
}

TEST(ProcessFigures, ThisProcessFiguresAreItsOwn) {
  const ProcessReader reader;
  const auto before = reader.read();
  ASSERT_TRUE(before);
  EXPECT_GT(before->openFds, 2u);  // standard input, output and error at least
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(before->maxFds, static_cast<std::uint64_t>(limit.rlim_cur));
  EXPECT_GT(before->residentBytes, 0u);
  EXPECT_GE(before->virtualBytes, before->residentBytes);
  // Started in the past, and not before this test binary was built: within the last day.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before->startTimeSeconds, now + 1);
  EXPECT_GT(before->startTimeSeconds, now - 86400);
  EXPECT_GE(before->cpuSeconds, 0);
}

TEST(ProcessFigures, DescriptorsMemoryAndCpuTimeMoveWithTheProcess) {
  const ProcessReader reader;
  const auto before = reader.read();
  ASSERT_TRUE(before);

  // Six descriptors more, then as many fewer: counted exactly.
  int pipes[3][2];
  for (auto& ends : pipes) ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const auto opened = reader.read();
  for (auto& ends : pipes) {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  const auto closed = reader.read();
  ASSERT_TRUE(opened && closed);
  EXPECT_EQ(opened->openFds, before->openFds + 6);
  EXPECT_EQ(closed->openFds, before->openFds);

  // 64 MiB written to: resident by at least half of it.
  constexpr std::size_t size = 64 << 20;
  const auto block = std::make_unique<char[]>(size);
  std::memset(block.get(), 1, size);
  const auto grown = reader.read();
  ASSERT_TRUE(grown);
  EXPECT_GE(grown->residentBytes, before->residentBytes + size / 2);
  EXPECT_EQ(block[size - 1], 1);

  // CPU time spent (by the process clock) shows, to the kernel's tick.
  const std::clock_t start = std::clock();
  volatile std::uint64_t sum = 0;
  while (std::clock() - start < CLOCKS_PER_SEC / 20) sum = sum + 1;
  const auto busy = reader.read();
  ASSERT_TRUE(busy);
  EXPECT_GE(busy->cpuSeconds, before->cpuSeconds + 0.03);
  EXPECT_EQ(busy->startTimeSeconds, before->startTimeSeconds);
}

}  // namespace
}  // namespace quenlor::exporter_metrics
