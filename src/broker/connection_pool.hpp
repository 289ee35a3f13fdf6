#pragma once
// The process's one pool of broker connections, spread over the event loops: each loop's libcurl
// cache holds the connections it made, and this ledger knows how many of them wait idle on which
// loop. A fetch that finds none idle on its own loop runs on a loop that has one (runOnClaimedLoop),
// so fetches one after another use one connection wherever they come from; an idle loop whose
// connections are more than the process keeps closes them (mayClose).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quenlor::broker {

class ConnectionPool;

// A fetch's hold on one loop's entry in the pool, released when it goes. A claim is on one idle
// connection there: the loop is not chosen for it again, and does not close its connections,
// until a transfer there has taken a connection (or the fetch ended). A visit is a fetch from
// another loop running there, until it ends.
class PoolHold {
 public:
  enum class Kind { claim, visit };

  PoolHold() = default;
  PoolHold(PoolHold&& other) noexcept { *this = std::move(other); }
  PoolHold& operator=(PoolHold&& other) noexcept;
  ~PoolHold() { release(); }

  explicit operator bool() const { return pool_ != nullptr; }
  const void* loop() const { return loop_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
  void release();

 private:
  friend class ConnectionPool;
  PoolHold(std::shared_ptr<ConnectionPool> pool, const void* loop, boost::asio::any_io_executor executor,
           Kind kind)
      : pool_(std::move(pool)), loop_(loop), executor_(std::move(executor)), kind_(kind) {}

  std::shared_ptr<ConnectionPool> pool_;
  const void* loop_ = nullptr;
  boost::asio::any_io_executor executor_;
  Kind kind_ = Kind::claim;
};

// Thread-safe; a loop is named by its CurlLoop's address and tells only of itself.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // From the loop's thread: it holds `idle` connections that no transfer uses.
  void publish(const void* loop, const boost::asio::any_io_executor& executor, std::size_t idle);
  // The loop takes no new claims; the fetches sent there run to their end.
  void withdraw(const void* loop);
  // Waits at most `limit` until no fetch from another loop runs on the loop; false if some still do.
  bool waitUntilUnvisited(const void* loop, std::chrono::milliseconds limit);
  // The loop has ended: nothing is sent to it any more.
  void forget(const void* loop);

  // For a fetch on `home`: a claim on an idle connection, its own loop's first; none when no loop
  // has one free.
  PoolHold claim(const void* home);
  // A fetch sent to the claimed loop.
  PoolHold visit(const PoolHold& claim);
  // Runs `task` on the loop, unless it has ended; false then.
  bool post(const void* loop, std::function<void()> task);

  // From an idle loop's thread: whether it closes its idle connections, because the process holds
  // more than `kept` idle and none of this loop's are claimed. When true, they count as gone.
  bool mayClose(const void* loop, std::size_t kept);

 private:
  friend class PoolHold;
  struct Loop {
    boost::asio::any_io_executor executor;
    std::size_t idle = 0;
    std::size_t claimed = 0;
    std::size_t visits = 0;
    bool withdrawn = false;
  };
  void let(const void* loop, PoolHold::Kind kind);

  mutable std::mutex lock_;
  std::condition_variable unvisited_;
  std::unordered_map<const void*, Loop> loops_;
};

namespace detail {

// One fetch sent to another loop: the caller's handler, told on the caller's loop whatever
// becomes of the fetch there, and the result it finds. A loop that ends before the fetch did
// leaves `lost()` as the result.
template <class T>
struct ClaimedRun {
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr)>;
  ClaimedRun(Handler h, boost::asio::any_io_executor caller, std::function<T()> whenLost, PoolHold stay,
             std::shared_ptr<std::optional<T>> box)
      : handler(std::move(h)),
        home(std::move(caller)),
        lost(std::move(whenLost)),
        visit(std::move(stay)),
        result(std::move(box)) {}
  ClaimedRun(const ClaimedRun&) = delete;
  ClaimedRun& operator=(const ClaimedRun&) = delete;
  ~ClaimedRun() {
    if (!handler) return;
    result->emplace(lost());
    tell(nullptr);
  }

  void tell(std::exception_ptr failure) {
    boost::asio::post(home,
                      [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
  }

  Handler handler;
  boost::asio::any_io_executor home;
  std::function<T()> lost;
  PoolHold visit;
  std::shared_ptr<std::optional<T>> result;
  bool local = false;  // runs on the caller's loop after all: the claimed one had ended
  // Lives on the claimed loop: the caller's cancellation is emitted there, where the fetch runs.
  std::shared_ptr<boost::asio::cancellation_signal> cancel =
      std::make_shared<boost::asio::cancellation_signal>();
};

template <class T>
boost::asio::awaitable<void> runInto(std::function<boost::asio::awaitable<T>()> work,
                                     std::shared_ptr<std::optional<T>> result) {
  // As the caller's own coroutine does: a cancelled fetch ends with its own error, not by throwing.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  result->emplace(co_await work());
}

}  // namespace detail

// Runs `work` on the claimed loop and returns its result on the calling loop; the caller's
// cancellation reaches it there. `work` and what it refers to must stay until then; the claim
// stays the caller's, for `work` to hand on.
template <class T>
boost::asio::awaitable<T> runOnClaimedLoop(const PoolHold& claim,
                                           std::function<boost::asio::awaitable<T>()> work,
                                           std::function<T()> lost) {
  namespace asio = boost::asio;
  using Run = detail::ClaimedRun<T>;
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto result = std::make_shared<std::optional<T>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::shared_ptr<ConnectionPool> pool = claim.pool();
        const void* loop = claim.loop();
        const asio::any_io_executor there = claim.executor();
        auto run =
            std::make_shared<Run>(std::move(handler), home, std::move(lost), pool->visit(claim), result);
        if (slot.is_connected()) {
          // Emitted where the fetch runs: on the claimed loop, or here when it runs here after all.
          slot.assign([pool, loop, weak = std::weak_ptr<Run>(run)](asio::cancellation_type type) {
            const auto running = weak.lock();
            if (!running) return;
            if (running->local) return running->cancel->emit(type);
            pool->post(loop, [cancel = running->cancel, type] { cancel->emit(type); });
          });
        }
        auto start = [run, work = std::move(work)](const asio::any_io_executor& where) {
          asio::co_spawn(where, detail::runInto<T>(work, run->result),
                         asio::bind_cancellation_slot(
                             run->cancel->slot(), [run](std::exception_ptr failure) { run->tell(failure); }));
        };
        // A loop that ended since the claim: the fetch runs here after all.
        if (pool->post(loop, [start, there] { start(there); })) return;
        run->local = true;
        start(home);
      },
      asio::use_awaitable);
  co_return std::move(**result);
}

}  // namespace quenlor::broker
