#pragma once
// SIGTERM, the way service managers and container runtimes stop a service, taken on a thread of
// its own: the process first does what it must not lose (hands on its queued log lines), then ends
// by the signal's default action, so its manager sees the stop it asked for (status 143 in a
// container, a clean stop for systemd). Without the watch the signal ends the process at once.

#include <functional>
#include <thread>

#include "base/unique_fd.hpp"

namespace quenlor {

class TerminationWatch {
 public:
  // Blocks SIGTERM in the calling thread, so in every thread started after it: make it in main
  // before any other thread exists. On SIGTERM, `beforeEnd` runs on the watch's thread (it should
  // be bounded in time), then the process ends by the signal. Should the watch not be set up, SIGTERM
  // keeps its default action.
  explicit TerminationWatch(std::function<void()> beforeEnd);
  // Stops watching; SIGTERM stays blocked, the process being about to end.
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  void watch(const std::function<void()>& beforeEnd);

  UniqueFd signals_;  // a signalfd for SIGTERM
  UniqueFd stop_;     // an eventfd: the destructor's word to stop
  std::jthread thread_;
};

}  // namespace quenlor
