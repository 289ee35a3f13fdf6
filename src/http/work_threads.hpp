#pragma once
// Threads for work that may block (a handler that waits, a password hash), so that the
// event loop never does. A thread is started when work comes and none is free, and ends after a
// short idle spell, so an idle service keeps none.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quenlor::http {

class WorkThreads {
 public:
  // At most `limit` threads at once; 0 means no bound. `whenAllGone` runs on the last thread to end
  // after an idle spell (to give the memory a burst left back to the system).
  WorkThreads(std::size_t limit, std::chrono::milliseconds linger, std::function<void()> whenAllGone = {});
  // Waits until every job taken has ended and every thread is gone.
  ~WorkThreads();
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  // Runs the job at once on a free or new thread; false, with the job not run, when `limit` jobs
  // are running or waiting already. `afterwards` runs on the same thread once the job's place has
  // been given back, so whatever it sets off finds the place free.
  bool tryRun(std::function<void()> job, std::function<void()> afterwards = {});
  // Runs the job when a thread is free, in the order given; jobs wait for as long as it takes.
  void queue(std::function<void()> job);

  std::size_t limit() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenlor::http
