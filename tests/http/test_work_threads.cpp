// The sign-in threads' queue: bounded, shared fairly among askers, and a job taken back (or whose
// place another asker took) before it starts never runs.

#include "http/work_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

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

WorkThreads::Asker askerNumber(std::uint8_t number) {
  WorkThreads::Asker asker;
  asker.bytes[15] = number;
  return asker;
}

// At the bound, an asker with fewer waiting jobs takes the newest place of the one that holds the
// most, as long as that one holds at least two more; the job it displaces is told and never runs.
TEST(WorkThreads, AFullQueueIsSharedAmongAskers) {
  Latch latch;
  std::mutex lock;
  std::string ran;
  std::string dropped;
  const auto job = [&](char name) {
    return [&, name] {
      std::lock_guard guard(lock);
      ran += name;
    };
  };
  const auto drop = [&](char name) {
    return [&, name] {
      std::lock_guard guard(lock);
      dropped += name;
    };
  };
  const auto flood = askerNumber(1);
  const auto collector = askerNumber(2);
  const auto third = askerNumber(3);
  {
    WorkThreads threads(1, 50ms, 4);
    ASSERT_TRUE(threads.queue([&] { latch.pass(); }, flood));
    ASSERT_TRUE(latch.waitEntered());
    for (const char name : std::string("abcd")) ASSERT_TRUE(threads.queue(job(name), flood, drop(name)));
    EXPECT_FALSE(threads.queue(job('e'), flood, drop('e')));     // its own waiting jobs fill the queue
    EXPECT_TRUE(threads.queue(job('X'), collector, drop('X')));  // takes d's place
    EXPECT_FALSE(threads.queue(job('f'), flood, drop('f')));
    EXPECT_TRUE(threads.queue(job('Y'), collector, drop('Y')));  // takes c's place: two each now
    EXPECT_FALSE(threads.queue(job('Z'), collector, drop('Z')));
    EXPECT_FALSE(threads.queue(job('g'), flood, drop('g')));
    // Two hold two each: the newest of their jobs gives way.
    EXPECT_TRUE(threads.queue(job('T'), third, drop('T')));
    EXPECT_FALSE(threads.queue(job('U'), third, drop('U')));  // none holds two more than it now
    {
      std::lock_guard guard(lock);
      EXPECT_EQ(dropped, "dcY");
    }
    latch.release();
  }
  EXPECT_EQ(ran, "abXT");
}

}  // namespace
}  // namespace quenlor::http
