// The phase table: where each event leads, what deadline the phase it leads to holds and from
// when, whether that phase may be closed to make room; and deadlines that never wrap.

#include "http/connection_phase.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace quenlor::http {
namespace {

using namespace std::chrono_literals;
using enum Phase;
using enum PhaseEvent;
using enum DeadlineRule;

const Phase allPhases[] = {handshake, idle, head, signIn, body, handling, writing, closing};
const PhaseEvent allEvents[] = {handshakeDone, headBegins, needsSignIn,  needsBody, responding,
                                writeWaits,    written,    responseDone, nextHead,  closeBegins};

TEST(ConnectionPhase, EachEventLeadsWhereTheTableSays) {
  const struct {
    Phase from;
    PhaseEvent event;
    Phase next;
    bool restartsRequestClock;
    DeadlineRule deadline;
    bool evictable;
    bool waitsAnew = false;
  } steps[] = {
      {handshake, handshakeDone, head, false, requestClock, true},
      {handshake, responding, handling, false, none, false},  // plain HTTP on the TLS port
      {handshake, closeBegins, closing, false, closeWait, true},
      {idle, headBegins, head, true, requestClock, true},
      {idle, closeBegins, closing, false, closeWait, true},
      {head, needsSignIn, signIn, false, requestClock, true},
      {head, needsBody, body, false, requestClock, true},
      {head, responding, handling, false, none, false},
      {head, closeBegins, closing, false, closeWait, true},
      {signIn, needsBody, body, false, requestClock, true},
      {signIn, responding, handling, false, none, false},
      {signIn, closeBegins, closing, false, closeWait, true},
      {body, responding, handling, false, none, false},
      {body, closeBegins, closing, false, closeWait, true},
      {handling, writeWaits, writing, false, writeStall, true},
      {handling, responseDone, idle, false, idleTimeout, true, true},  // a new place in line
      {handling, nextHead, head, true, requestClock, true},
      {handling, closeBegins, closing, false, closeWait, true},
      {writing, written, handling, false, none, false, true},  // and a part taken
  };
  std::set<std::pair<Phase, PhaseEvent>> allowed;
  for (const auto& s : steps) {
    allowed.emplace(s.from, s.event);
    const auto step = stepOf(s.from, s.event);
    ASSERT_TRUE(step) << int(s.from) << " " << int(s.event);
    EXPECT_EQ(step->next, s.next) << int(s.from) << " " << int(s.event);
    EXPECT_EQ(step->restartsRequestClock, s.restartsRequestClock) << int(s.from) << " " << int(s.event);
    EXPECT_EQ(step->waitsAnew, s.waitsAnew) << int(s.from) << " " << int(s.event);
    EXPECT_EQ(ruleOf(step->next).deadline, s.deadline) << int(s.next);
    EXPECT_EQ(ruleOf(step->next).evictable, s.evictable) << int(s.next);
  }
  // Nothing else: a response being written is never closed half way, a handler's phase is left
  // only by its response.
  for (const Phase from : allPhases) {
    for (const PhaseEvent event : allEvents) {
      if (!allowed.contains({from, event})) {
        EXPECT_FALSE(stepOf(from, event)) << int(from) << " " << int(event);
      }
    }
  }
}

TEST(ConnectionPhase, OnlyAWaitingPasswordCheckGetsItsResponseAtItsDeadline) {
  for (const Phase phase : allPhases) {
    EXPECT_EQ(ruleOf(phase).atDeadline, phase == signIn ? AtDeadline::retryLater : AtDeadline::closeSilently)
        << int(phase);
  }
  // The only phase without a deadline is the only one that is never evicted.
  for (const Phase phase : allPhases) EXPECT_EQ(ruleOf(phase).deadline == none, !ruleOf(phase).evictable);
}

TEST(ConnectionPhase, DeadlinesCountFromTheirStartAndNeverWrap) {
  const PhaseClock::time_point requestStart = PhaseClock::now();
  const PhaseClock::time_point entered = requestStart + 7s;
  const PhaseLimits usual{10s, 3min};
  const PhaseLimits none{0s, 0s};
  constexpr auto longest = std::chrono::nanoseconds::max();  // 2562047h47m16.854775807s
  const PhaseLimits largest{longest, longest};
  const auto end = PhaseClock::time_point::max();
  const struct {
    DeadlineRule rule;
    PhaseLimits limits;
    PhaseClock::time_point want;
  } cases[] = {
      {requestClock, usual, requestStart + 10s},  // not from entering: head, sign-in, body share it
      {idleTimeout, usual, entered + 3min},
      {writeStall, usual, entered + writeStallLimit},
      {closeWait, usual, entered + closeLimit},
      {DeadlineRule::none, usual, end},
      {requestClock, none, end},
      {idleTimeout, none, end},
      {requestClock, largest, end},
      {idleTimeout, largest, end},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deadlineOf(c.rule, entered, requestStart, c.limits), c.want) << int(c.rule);
  }
  EXPECT_EQ(saturatingAdd(requestStart, longest), end);
  EXPECT_EQ(saturatingAdd(end - 1s, 2s), end);
  EXPECT_EQ(saturatingAdd(requestStart, 1s), requestStart + 1s);
}

}  // namespace
}  // namespace quenlor::http
