/*
 * Keeps a locked ledger of idle connections per event loop and runs a fetch on the loop whose
 * connection it claimed. Loops publish their idle counts; claim picks an entry, and
 * runOnClaimedLoop adds a visit, posts the work there and brings the result home. Claims and
 * visits are PoolHold objects that count themselves down through let when they go. A loop that
 * ends is withdrawn first, then waited on until unvisited, and forgotten last, since posting works
 * only while its entry exists.
 */
#include "broker/connection_pool.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace quenlor::broker {

namespace {

namespace asio = boost::asio;

// One piece of work sent to another loop: the caller's handler, told on the caller's loop whatever
// becomes of the work there, with whether it ended. A loop that ends first drops the work, and
// with it this, which then tells the caller.
struct ClaimedRun {
  using Handler = asio::any_completion_handler<void(std::exception_ptr, bool)>;
  ClaimedRun(Handler h, asio::any_io_executor caller, PoolHold stay)
      : handler(std::move(h)), home(std::move(caller)), visit(std::move(stay)) {}
  ClaimedRun(const ClaimedRun&) = delete;
  ClaimedRun& operator=(const ClaimedRun&) = delete;
  ~ClaimedRun() {
    // Reached with a handler only when the work was dropped before it ended, so the waiting
    // coroutine is resumed with false instead of hanging.
    if (handler) tell(nullptr, false);
  }

  void tell(std::exception_ptr failure, bool ended) {
    // Moving the handler out leaves the member empty, so the destructor does not tell a second
    // time.
    asio::post(home, [handler = std::move(handler), failure, ended]() mutable {
      std::move(handler)(failure, ended);
    });
  }

  Handler handler;
  asio::any_io_executor home;
  // Held as long as the run lives, so waitUntilUnvisited counts this work until it has ended or
  // been dropped.
  PoolHold visit;
  bool local = false;  // runs on the caller's loop after all: the claimed one had ended
  // Lives on the loop that runs the work: the caller's cancellation is emitted there.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
};

asio::awaitable<void> runReportingCancellation(std::function<asio::awaitable<void>()> work) {
  // As the caller's own coroutine does: cancelled work ends with its own result, not by throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  // `work` is a parameter by value: it lives in this coroutine's frame, so the callable stays
  // alive across suspensions.
  co_await work();
}

}  // namespace

asio::awaitable<bool> runOnClaimedLoop(const PoolHold& claim, std::function<asio::awaitable<void>()> work) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, bool)>(
      [&](auto handler) {
        // Taken before the handler is moved into the run, as the slot is found through it.
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::shared_ptr<ConnectionPool> pool = claim.pool();
        const void* loop = claim.loop();
        const asio::any_io_executor there = claim.executor();
        auto run = std::make_shared<ClaimedRun>(std::move(handler), home, pool->visit(claim));
        if (slot.is_connected()) {
          // The weak pointer matters: a strong one in the caller's slot would keep the run alive
          // after a loop dropped it, and its destructor would never tell the caller.
          slot.assign([pool, loop, weak = std::weak_ptr<ClaimedRun>(run)](asio::cancellation_type type) {
            const auto running = weak.lock();
            if (!running) return;
            if (running->local) return running->cancel->emit(type);
            // The signal is captured by itself, so it is still there if the run ends before this
            // task's turn.
            pool->post(loop, [cancel = running->cancel, type] { cancel->emit(type); });
          });
        }
        auto start = [run, work = std::move(work)](const asio::any_io_executor& where) {
          asio::co_spawn(where, runReportingCancellation(work),
                         asio::bind_cancellation_slot(run->cancel->slot(), [run](std::exception_ptr failure) {
                           run->tell(failure, true);
                         }));
        };
        // A loop that ended since the claim: the work runs here after all.
        if (pool->post(loop, [start, there] { start(there); })) return;
        // Set before the work starts, so a cancellation is emitted directly on the caller's loop
        // rather than posted to one that is gone.
        run->local = true;
        start(home);
      },
      asio::use_awaitable);
}

PoolHold& PoolHold::operator=(PoolHold&& other) noexcept {
  if (this != &other) {
    // What this hold had is counted down before the new one is taken over, or the old loop's count
    // would stay up for good.
    release();
    pool_ = std::move(other.pool_);
    loop_ = other.loop_;
    executor_ = std::move(other.executor_);
    kind_ = other.kind_;
    other.pool_.reset();
  }
  return *this;
}

void PoolHold::release() {
  if (!pool_) return;
  // let takes the pool's lock, which is not recursive, so a hold must not be released while that
  // lock is held. Clearing pool_ afterwards makes a second release do nothing.
  pool_->let(loop_, kind_);
  pool_.reset();
}

void ConnectionPool::publish(const void* loop, const boost::asio::any_io_executor& executor,
                             std::size_t idle) {
  const std::lock_guard held(lock_);
  Loop& entry = loops_[loop];
  // The executor is stored once, by the first publish; later calls change only the idle count.
  if (!entry.executor) entry.executor = executor;
  entry.idle = idle;
}

void ConnectionPool::withdraw(const void* loop) {
  const std::lock_guard held(lock_);
  // The entry itself stays, so visits are still counted and cancellations can still be posted
  // there.
  if (auto found = loops_.find(loop); found != loops_.end()) found->second.withdrawn = true;
}

bool ConnectionPool::waitUntilUnvisited(const void* loop, std::chrono::milliseconds limit) {
  std::unique_lock held(lock_);
  // The result is the condition's value when the wait ends, so a visit that ends right at the
  // limit still counts as gone.
  return unvisited_.wait_for(held, limit, [&] {
    const auto found = loops_.find(loop);
    return found == loops_.end() || found->second.visits == 0;
  });
}

void ConnectionPool::forget(const void* loop) {
  const std::lock_guard held(lock_);
  loops_.erase(loop);
}

PoolHold ConnectionPool::claim(const void* home) {
  const std::lock_guard held(lock_);
  const auto free = [](const Loop& entry) {
    // A claimed connection may be published as busy before its claim is let go: idle 0 with
    // claimed 1 must give 0, not wrap around to a huge count.
    return entry.idle > entry.claimed ? entry.idle - entry.claimed : 0;
  };
  auto best = loops_.find(home);
  if (best == loops_.end() || free(best->second) == 0) {
    best = loops_.end();
    for (auto it = loops_.begin(); it != loops_.end(); ++it) {
      if (it->second.withdrawn || free(it->second) == 0) continue;
      // The loop with the most free connections wins: 3 idle with 2 claimed loses to 2 idle with
      // none claimed. On a tie the first one found stays.
      if (best == loops_.end() || free(it->second) > free(best->second)) best = it;
    }
  }
  if (best == loops_.end()) return {};
  ++best->second.claimed;
  return PoolHold(shared_from_this(), best->first, best->second.executor, PoolHold::Kind::claim);
}

PoolHold ConnectionPool::visit(const PoolHold& claim) {
  const std::lock_guard held(lock_);
  const auto found = loops_.find(claim.loop());
  // With the loop already forgotten the hold is empty; the post that follows then fails too, and
  // the work runs at home.
  if (found == loops_.end()) return {};
  ++found->second.visits;
  return PoolHold(shared_from_this(), claim.loop(), found->second.executor, PoolHold::Kind::visit);
}

// asio's post only queues the task and never runs it inside the call, so the task may itself use
// the pool without meeting the held lock.
bool ConnectionPool::post(const void* loop, std::function<void()> task) {
  const std::lock_guard held(lock_);
  const auto found = loops_.find(loop);
  if (found == loops_.end()) return false;
  // Under the lock: a loop is forgotten (and its context ends) only once nothing more is posted.
  boost::asio::post(found->second.executor, std::move(task));
  return true;
}

bool ConnectionPool::mayClose(const void* loop, std::size_t kept) {
  const std::lock_guard held(lock_);
  const auto found = loops_.find(loop);
  if (found == loops_.end() || found->second.claimed > 0 || found->second.idle == 0) return false;
  std::size_t total = 0;
  for (const auto& [other, entry] : loops_) total += entry.idle;
  // With 4 kept and two loops of 3 idle each, the first to ask sees 6 and may close; the second
  // then sees 3 and may not.
  if (total <= kept) return false;
  // Zeroed under the same lock as the decision, so no claim can pick these connections while they
  // are being closed.
  found->second.idle = 0;
  return true;
}

void ConnectionPool::let(const void* loop, PoolHold::Kind kind) {
  {
    const std::lock_guard held(lock_);
    const auto found = loops_.find(loop);
    // A hold may outlive its loop's entry, and then there is nothing left to count down.
    if (found == loops_.end()) return;
    std::size_t& count = kind == PoolHold::Kind::claim ? found->second.claimed : found->second.visits;
    if (count > 0) --count;
  }
  // Told after the lock is released, so a woken waiter does not block on it at once. The waiter
  // checks its own loop's visits again.
  unvisited_.notify_all();
}

}  // namespace quenlor::broker
