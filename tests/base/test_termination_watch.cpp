// SIGTERM under the watch: what must not be lost is done first, then the process ends by the signal,
// as it would have without the watch. Each case runs in a child process of its own, which the test
// ends or waits for, bounded.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/termination_watch.hpp"
#include "base/unique_fd.hpp"

namespace quenlor {
namespace {

using namespace std::chrono_literals;

// What the child writes to the pipe, until it closes or `waitMs` passes without a byte.
std::string readAll(int fd, int waitMs = 10000) {
  std::string got;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1) return got;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// The child's wait status, or nothing if it has not ended within ten seconds (it is then killed).
std::optional<int> waitFor(pid_t child) {
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::nullopt;
}

// The child: a watch whose last work writes "a", waits, writes "b"; "r" once it watches. Then it
// waits for the signal, at most ten seconds, and otherwise exits 0.
pid_t watchingChild(int out) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  {
    const TerminationWatch watch([out] {
      (void)!::write(out, "a", 1);
      std::this_thread::sleep_for(200ms);
      (void)!::write(out, "b", 1);
    });
    (void)!::write(out, "r", 1);
    std::this_thread::sleep_for(10s);
  }
  ::_exit(0);
}

TEST(TerminationWatch, SigtermEndsTheProcessByTheSignalOnceTheLastWorkIsDone) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd in(ends[0]);
  UniqueFd out(ends[1]);
  const pid_t child = watchingChild(out.get());
  ASSERT_GT(child, 0);
  out.reset();
  char ready = 0;
  ASSERT_EQ(::read(in.get(), &ready, 1), 1);
  ASSERT_EQ(ready, 'r');
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_EQ(readAll(in.get()), "ab");
  const auto status = waitFor(child);
  ASSERT_TRUE(status.has_value()) << "the child never ended";
  EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

// A watch that goes without a signal stops its thread: the process goes on to its own exit.
TEST(TerminationWatch, AWatchThatGoesLetsTheProcessExitAsItChooses) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      const TerminationWatch watch([] {});
    }
    ::_exit(3);
  }
  const auto status = waitFor(child);
  ASSERT_TRUE(status.has_value()) << "the watch's thread held the child";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

}  // namespace
}  // namespace quenlor
