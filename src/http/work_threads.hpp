#pragma once
// Threads for work that would hold up an event loop (a password hash), so that the loop never
// does it. A thread is started when work comes and none is free, and ends after a short idle
// spell, so an idle service keeps none. The queue in front of them is bounded, and a job that
// waits there can be taken back: work whose asker has given up is never done. The waiting places
// are shared fairly among askers: at the bound, one asker's job takes the place of the newest job of
// the asker that holds the most, so one asker's flood cannot keep everyone else's work out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "http/socket.hpp"

namespace quenlor::http {

class WorkThreads {
 public:
  // A job's number in the queue, to take it back before it starts.
  using Ticket = std::uint64_t;

  // At most `limit` threads at once (0: no bound), and at most `waitingLimit` jobs waiting for
  // one (0: no bound).
  WorkThreads(std::size_t limit, std::chrono::milliseconds linger, std::size_t waitingLimit = 0);
  // Waits until every job taken has ended and every thread is gone.
  ~WorkThreads();
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  // Who a job is for: the client address whose request it checks.
  using Asker = ClientAddress;

  // Runs the job when a thread is free, in the order given. When `waitingLimit` jobs already wait,
  // the job takes the place of the newest waiting job of the asker that holds the most, if that
  // asker holds at least two more than `asker` does; that job is dropped unrun and its `dropped`
  // told, on this thread. Else nothing, and the job is dropped.
  std::optional<Ticket> queue(std::function<void()> job, const Asker& asker = {},
                              std::function<void()> dropped = {});
  // Takes back a job that has not started: true when it never will. False once it has begun (or
  // ended, or was taken back before).
  bool withdraw(Ticket ticket);

  std::size_t limit() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenlor::http
