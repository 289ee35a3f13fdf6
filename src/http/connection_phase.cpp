#include "http/connection_phase.hpp"

namespace quenlor::http {

PhaseRule ruleOf(Phase phase) {
  using enum DeadlineRule;
  constexpr AtDeadline close = AtDeadline::closeSilently;
  switch (phase) {
    case Phase::handshake:
      return {requestClock, true, close};
    case Phase::idle:
      return {idleTimeout, true, close};
    case Phase::head:
      return {requestClock, true, close};
    case Phase::signIn:
      return {requestClock, true, AtDeadline::retryLater};
    case Phase::body:
      return {requestClock, true, close};
    case Phase::handling:
      return {none, false, close};
    case Phase::writing:
      return {writeStall, true, close};
    case Phase::closing:
      return {closeWait, true, close};
  }
  return {none, false, close};
}

std::optional<PhaseStep> stepOf(Phase from, PhaseEvent event) {
  const auto to = [](Phase next, bool restarts = false, bool anew = false) {
    return PhaseStep{next, restarts, anew};
  };
  switch (event) {
    case PhaseEvent::handshakeDone:
      if (from == Phase::handshake) return to(Phase::head);
      break;
    case PhaseEvent::headBegins:
      if (from == Phase::idle) return to(Phase::head, true);
      break;
    case PhaseEvent::needsSignIn:
      if (from == Phase::head) return to(Phase::signIn);
      break;
    case PhaseEvent::needsBody:
      if (from == Phase::head || from == Phase::signIn) return to(Phase::body);
      break;
    case PhaseEvent::responding:
      // A plain request on the TLS port gets its response from the handshake.
      if (from == Phase::handshake || from == Phase::head || from == Phase::signIn || from == Phase::body)
        return to(Phase::handling);
      break;
    case PhaseEvent::writeWaits:
      if (from == Phase::handling) return to(Phase::writing);
      break;
    case PhaseEvent::written:
      // The client took what waited for it: it is taking its response, not pacing it.
      if (from == Phase::writing) return to(Phase::handling, false, true);
      break;
    case PhaseEvent::responseDone:
      // Going idle starts a new wait, as does a part of a response taken: a request's head, body and
      // check count as one wait, so a client that paces them grows old in line.
      if (from == Phase::handling) return to(Phase::idle, false, true);
      break;
    case PhaseEvent::nextHead:
      if (from == Phase::handling) return to(Phase::head, true);
      break;
    case PhaseEvent::closeBegins:
      // Only a connection without a request, or whose response is made, closes on its own.
      if (from != Phase::closing && from != Phase::writing) return to(Phase::closing);
      break;
  }
  return std::nullopt;
}

PhaseClock::time_point saturatingAdd(PhaseClock::time_point start, std::chrono::nanoseconds limit) {
  const auto room = PhaseClock::time_point::max() - start;
  const auto step = std::chrono::duration_cast<PhaseClock::duration>(limit);
  // Comparing with the room left avoids an overflowing sum: with start 10 ticks before the
  // maximum, a step of 9 is added, while 10 or more gives the maximum.
  if (step >= room) return PhaseClock::time_point::max();
  return start + step;
}

PhaseClock::time_point deadlineOf(DeadlineRule rule, PhaseClock::time_point entered,
                                  PhaseClock::time_point requestStart, const PhaseLimits& limits) {
  const auto after = [](PhaseClock::time_point from, std::chrono::nanoseconds limit) {
    // A limit of zero or less means no deadline, not one that has already passed.
    return limit.count() > 0 ? saturatingAdd(from, limit) : PhaseClock::time_point::max();
  };
  switch (rule) {
    case DeadlineRule::none:
      return PhaseClock::time_point::max();
    case DeadlineRule::requestClock:
      return after(requestStart, limits.readHeaderTimeout);
    case DeadlineRule::idleTimeout:
      return after(entered, limits.idleTimeout);
    case DeadlineRule::writeStall:
      // Counted per stall, not per answer: writing entered at 25 s ends at 55 s, however long
      // earlier stalls took.
      return after(entered, writeStallLimit);
    case DeadlineRule::closeWait:
      return after(entered, closeLimit);
  }
  return PhaseClock::time_point::max();
}

}  // namespace quenlor::http
