#include "http/work_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace quenlor::http {

namespace {

// A job checks one password hash, which needs little stack; sanitizers enlarge every frame several
// times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t workStackSize = 1 << 20;
#else
constexpr std::size_t workStackSize = 256 << 10;
#endif

}  // namespace

// Shared with the threads, so a thread that is ending never touches memory the owner has freed.
struct WorkThreads::State {
  State(std::size_t cap, std::chrono::milliseconds idleSpell, std::size_t waitingCap)
      : limit(cap), linger(idleSpell), waitingLimit(waitingCap) {}

  struct Job {
    Ticket ticket = 0;
    std::function<void()> run;
    Asker asker;
    std::function<void()> dropped;
  };

  const std::size_t limit;
  const std::chrono::milliseconds linger;
  const std::size_t waitingLimit;

  std::mutex lock;
  std::condition_variable work;   // a job was queued, or the owner is leaving
  std::condition_variable ended;  // a thread ended
  std::deque<Job> jobs;
  Ticket lastTicket = 0;
  std::size_t threads = 0;  // started and not yet ended
  std::size_t idle = 0;     // of those, waiting for a job
  std::size_t running = 0;  // jobs being run
  bool closing = false;

  // Called with the lock held, after a job was queued: a waiting thread takes it, or a new one is
  // started for it, or (at the bound) a running one takes it when done. False when a thread was
  // needed and could not be started.
  bool wake(const std::shared_ptr<State>& self) {
    if (idle >= jobs.size()) {
      work.notify_one();
      return true;
    }
    if (limit != 0 && threads >= limit) return true;
    return start(self);
  }

  bool start(const std::shared_ptr<State>& self) {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, workStackSize);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto owned = std::make_unique<std::shared_ptr<State>>(self);
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attributes, &State::main, owned.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) return false;
    owned.release();
    ++threads;
    return true;
  }

  static void* main(void* argument) {
    const std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(argument));
    State& state = **owned;
    state.serve();
    return nullptr;
  }

  void serve() {
    std::unique_lock guard(lock);
    for (;;) {
      if (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        ++running;
        guard.unlock();
        try {
          job.run();
        } catch (const std::exception&) {
          // A job reports its own failures; one that escapes must not end the process.
        }
        job = Job{};  // what the job held goes before the thread counts as free
        guard.lock();
        --running;
        continue;
      }
      if (closing) break;
      ++idle;
      const bool gotWork = work.wait_for(guard, linger, [&] { return closing || !jobs.empty(); });
      --idle;
      if (!gotWork) break;  // idle for the whole spell
    }
    --threads;
    ended.notify_all();
  }
};

WorkThreads::WorkThreads(std::size_t limit, std::chrono::milliseconds linger, std::size_t waitingLimit)
    : state_(std::make_shared<State>(limit, linger, waitingLimit)) {}

WorkThreads::~WorkThreads() {
  std::unique_lock guard(state_->lock);
  state_->closing = true;
  state_->work.notify_all();
  state_->ended.wait(guard, [&] { return state_->threads == 0; });
}

std::optional<WorkThreads::Ticket> WorkThreads::queue(std::function<void()> job, const Asker& asker,
                                                      std::function<void()> dropped) {
  State& state = *state_;
  std::optional<State::Job> displaced;  // told and freed outside the lock
  std::optional<Ticket> ticket;
  {
    std::lock_guard guard(state.lock);
    // Jobs that a thread without one (idle, or just started) is about to take do not wait.
    const std::size_t free = state.threads - state.running;
    const std::size_t waiting = state.jobs.size() - std::min(state.jobs.size(), free);
    if (state.waitingLimit != 0 && waiting >= state.waitingLimit) {
      // The queue is short (a few jobs a thread): counting it through costs less than keeping counts.
      const auto heldBy = [&](const Asker& who) {
        return std::size_t(std::count_if(state.jobs.begin(), state.jobs.end(),
                                         [&](const State::Job& queued) { return queued.asker == who; }));
      };
      auto victim = state.jobs.end();
      std::size_t most = heldBy(asker) + 1;
      for (auto it = state.jobs.end(); it != state.jobs.begin();) {
        --it;
        if (const std::size_t held = heldBy(it->asker); held > most) {
          most = held;
          victim = it;
        }
      }
      if (victim == state.jobs.end()) return std::nullopt;
      displaced = std::move(*victim);
      state.jobs.erase(victim);
    }
    ticket = ++state.lastTicket;
    state.jobs.push_back(State::Job{*ticket, std::move(job), asker, std::move(dropped)});
    state.wake(state_);
  }
  if (displaced && displaced->dropped) displaced->dropped();
  return ticket;
}

bool WorkThreads::withdraw(Ticket ticket) {
  State::Job taken;  // what it holds goes outside the lock
  State& state = *state_;
  std::lock_guard guard(state.lock);
  const auto found = std::find_if(state.jobs.begin(), state.jobs.end(),
                                  [ticket](const State::Job& job) { return job.ticket == ticket; });
  if (found == state.jobs.end()) return false;
  taken = std::move(*found);
  state.jobs.erase(found);
  return true;
}

std::size_t WorkThreads::limit() const {
  return state_->limit;
}

}  // namespace quenlor::http
