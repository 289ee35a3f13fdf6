#pragma once
// Threads for work that would hold up an event loop (a password hash), so that the loop never
// does it. A thread is started when work comes and none is free, and ends after a
// short idle spell, so an idle service keeps none.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quenlor::http {

class WorkThreads {
 public:
  // At most `limit` threads at once; 0 means no bound.
  WorkThreads(std::size_t limit, std::chrono::milliseconds linger);
  // Waits until every job taken has ended and every thread is gone.
  ~WorkThreads();
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  // Runs the job when a thread is free, in the order given; jobs wait for as long as it takes.
  void queue(std::function<void()> job);

  std::size_t limit() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenlor::http
