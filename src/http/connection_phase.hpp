#pragma once
// A connection's phases, and the one table that says for each what deadline holds, whether the
// connection may be closed to make room for another, and which phase an event leads to. The
// connection enters its phases through this table alone.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenlor::http {

enum class Phase : std::uint8_t {
  handshake,  // a new connection's TLS handshake
  idle,       // kept alive, waiting for the next request's first byte
  head,       // reading a request head
  signIn,     // waiting for a password check on a work thread
  body,       // reading (and dropping) a request body; a 100 Continue goes out in this phase
  handling,   // a handler makes the response; the socket takes it as it comes
  writing,    // part of a response waits for the client to take it
  closing,    // our close_notify and FIN on their way
};

// What a phase's deadline counts from.
enum class DeadlineRule : std::uint8_t {
  none,          // never cut: a handler in flight
  requestClock,  // the read-header timeout from the request's start: the accept for the first
                 // request (and the handshake before it), the first byte for a later one; head,
                 // sign-in and body share it, so a client cannot pace them one after the other
  idleTimeout,   // the idle timeout from entering
  writeStall,    // writeStallLimit from entering: each time the socket stops taking a response
  closeWait,     // closeLimit from entering
};

// What a passed deadline does.
enum class AtDeadline : std::uint8_t {
  closeSilently,  // no response, no log line
  retryLater,     // 429 with Retry-After: 1 (a password check that never began)
};

struct PhaseRule {
  DeadlineRule deadline;
  bool evictable;  // may be closed to let a newcomer in, or to free head memory; the one that has
                   // waited longest first (see connection_registry.hpp)
  AtDeadline atDeadline;
};

PhaseRule ruleOf(Phase phase);

enum class PhaseEvent : std::uint8_t {
  handshakeDone,  // handshake -> head
  headBegins,     // idle -> head: the first byte of a later request
  needsSignIn,    // head -> signIn
  needsBody,      // head or signIn -> body
  responding,     // a response begins (a handler's, a refusal, a 429) -> handling
  writeWaits,     // handling -> writing: the socket took only part of the response
  written,        // writing -> handling
  responseDone,   // handling -> idle: kept alive, nothing of the next request read yet
  nextHead,       // handling -> head: kept alive, the next request's bytes already in
  closeBegins,    // -> closing
};

struct PhaseStep {
  Phase next;
  bool restartsRequestClock;  // a later request's time begins
  bool waitsAnew;             // the connection takes the last place in the eviction line
};

// Where an event leads from a phase; nothing when it cannot happen there.
std::optional<PhaseStep> stepOf(Phase from, PhaseEvent event);

using PhaseClock = std::chrono::steady_clock;

// A client that takes nothing of a response for this long has left in all but name.
inline constexpr std::chrono::seconds writeStallLimit{30};
// Our close_notify may wait this long for a client that reads nothing.
inline constexpr std::chrono::seconds closeLimit{5};

struct PhaseLimits {
  std::chrono::nanoseconds readHeaderTimeout{0};  // zero: no limit
  std::chrono::nanoseconds idleTimeout{0};        // zero: no limit
};

// `start` plus `limit`, held at the clock's end instead of wrapping past it.
PhaseClock::time_point saturatingAdd(PhaseClock::time_point start, std::chrono::nanoseconds limit);

// When a phase under `rule` ends, entered at `entered` in a request that began at `requestStart`;
// the clock's end for none.
PhaseClock::time_point deadlineOf(DeadlineRule rule, PhaseClock::time_point entered,
                                  PhaseClock::time_point requestStart, const PhaseLimits& limits);

}  // namespace quenlor::http
