#include "base/termination_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace quenlor {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

TerminationWatch::TerminationWatch(std::function<void()> beforeEnd) {
  const sigset_t set = terminationSet();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signals_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!signals_.valid() || !stop_.valid()) {
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  thread_ = std::jthread([this, beforeEnd = std::move(beforeEnd)] { watch(beforeEnd); });
}

TerminationWatch::~TerminationWatch() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void TerminationWatch::watch(const std::function<void()>& beforeEnd) {
  pollfd ready[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    // Only EINTR or a passing ENOMEM can fail this call: wait on, or SIGTERM would go unheard.
    if (::poll(ready, 2, -1) < 0) continue;
    if (ready[1].revents != 0) return;
    if (ready[0].revents != 0) break;
  }
  if (beforeEnd) beforeEnd();
  // The default action, taken in this thread: the only one where the signal is let through.
  std::signal(SIGTERM, SIG_DFL);
  const sigset_t set = terminationSet();
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(SIGTERM);
}

}  // namespace quenlor
