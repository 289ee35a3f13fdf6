#pragma once
// The process's one pool of broker connections, spread over the event loops: each loop's libcurl
// cache holds the connections it made, and this ledger knows how many of them wait idle on which
// loop. A fetch that finds none idle on its own loop runs on a loop that has one (runOnClaimedLoop),
// so fetches one after another use one connection wherever they come from; an idle loop whose
// connections are more than the process keeps closes them (mayClose).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

// Runs `work` on the claimed loop while the calling coroutine waits, and resumes it on its own
// loop; the caller's cancellation reaches the work there. True once the work has ended; false
// when the claimed loop ended before it did. `work` and what it refers to must stay until then.
boost::asio::awaitable<bool> runOnClaimedLoop(const PoolHold& claim,
                                              std::function<boost::asio::awaitable<void>()> work);

}  // namespace quenlor::broker
