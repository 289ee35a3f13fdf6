// The sign-in threads' queue: bounded, and a job taken back before it starts never runs.

#include "http/work_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quenlor::http {
namespace {

using namespace std::chrono_literals;

// Holds the one thread until opened, bounded by 10 s.
struct Latch {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;

  void pass() {
    std::unique_lock guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait_for(guard, 10s, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

TEST(WorkThreads, AFullQueueTakesNothingAndAJobTakenBackNeverRuns) {
  Latch latch;
  std::atomic<int> ran{0};
  {
    WorkThreads threads(1, 50ms, 2);
    ASSERT_TRUE(threads.queue([&] { latch.pass(); }));
    ASSERT_TRUE(latch.waitEntered());  // the one thread is busy from here on
    const auto first = threads.queue([&] { ++ran; });
    const auto second = threads.queue([&] { ran += 10; });
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(threads.queue([&] { ran += 100; }));  // two wait already
    EXPECT_TRUE(threads.withdraw(*second));
    EXPECT_FALSE(threads.withdraw(*second));           // once only
    EXPECT_TRUE(threads.queue([&] { ran += 1000; }));  // its place is free again
    latch.release();
  }  // waits for every job taken
  EXPECT_EQ(ran, 1001);
}

TEST(WorkThreads, AJobUnderWayCannotBeTakenBack) {
  Latch latch;
  WorkThreads threads(1, 50ms, 4);
  const auto running = threads.queue([&] { latch.pass(); });
  ASSERT_TRUE(running);
  ASSERT_TRUE(latch.waitEntered());
  EXPECT_FALSE(threads.withdraw(*running));
  latch.release();
}

}  // namespace
}  // namespace quenlor::http
