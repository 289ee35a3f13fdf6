#pragma once
// libcurl's multi interface on one Asio event loop: one multi handle a loop, its callbacks installed
// once, and libcurl's own connection cache keeping connections between transfers. The loop opens
// and closes the broker sockets itself, so it stops waiting on a descriptor before the number is
// free again. Each loop tells the process's pool (broker/connection_pool) how many connections it
// holds idle. Nothing here blocks, and nothing needs a thread.

#include <curl/curl.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "broker/connection_pool.hpp"

namespace quenlor::broker {

struct TransportLimits {
  std::chrono::milliseconds connect{30'000};       // name resolution and TCP connect, all addresses
  std::chrono::milliseconds tlsHandshake{10'000};  // from TCP connect to the first request byte
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{30};
  std::chrono::seconds idleConnection{90};  // a loop's kept connections close after this long unused
  // Connections a loop keeps between transfers (as many as scrapes may be in flight by default);
  // more, left over from a larger burst, close as their transfers end.
  long keptConnections = 64;
  // Idle connections the process keeps once a burst is over, across its loops: a loop that has
  // had no transfer for `keptCheck` closes its own while the process holds more.
  std::size_t keptIdle = 4;
  std::chrono::milliseconds keptCheck{1000};
};

// libcurl's process-wide set-up, and what every handle shares across loops (DNS answers, TLS
// sessions under locks, the pool of connections). Held by every handle and loop that uses it, so
// whichever goes last cleans it up.
class CurlRuntime {
 public:
  // The first one in the process must be made before any other thread starts.
  CurlRuntime();
  ~CurlRuntime();
  CurlRuntime(const CurlRuntime&) = delete;
  CurlRuntime& operator=(const CurlRuntime&) = delete;

  CURLSH* share() const { return share_; }
  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* runtime);
  static void unlock(CURL*, curl_lock_data data, void* runtime);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_ = nullptr;
  std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>();
};

// One easy handle with the transport's fixed settings. Its connections live in the loop's cache.
class EasyHandle {
 public:
  EasyHandle(CURL* curl, std::shared_ptr<CurlRuntime> runtime, const TransportLimits& limits);
  ~EasyHandle() { curl_easy_cleanup(curl_); }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const { return curl_; }
  char* errorBuffer() { return errorBuffer_.data(); }
  const TransportLimits& limits() const { return *limits_; }
  const std::shared_ptr<CurlRuntime>& runtime() const { return runtime_; }
  // The fetch's claim on an idle connection of this loop, let go once a transfer on the handle
  // has a connection (or has ended).
  void holdClaim(PoolHold claim) { claim_ = std::move(claim); }
  void letClaimGo() { claim_.release(); }

 private:
  CURL* curl_;
  PoolHold claim_;
  std::shared_ptr<CurlRuntime> runtime_;  // outlives the handle
  const TransportLimits* limits_;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

class CurlLoop final : public boost::asio::execution_context::service {
 public:
  using key_type = CurlLoop;
  static boost::asio::execution_context::id id;

  // The loop's own, made at its first use; the loop must be run by one thread. libcurl must be
  // initialised (curl_global_init) before.
  static CurlLoop& of(const boost::asio::any_io_executor& loop);

  explicit CurlLoop(boost::asio::execution_context& context);
  ~CurlLoop() override;

  // An idle handle made for the same share and limits, or a new one; the cause when libcurl cannot
  // make one. The handle goes back with release() or is dropped.
  Expected<std::unique_ptr<EasyHandle>> acquire(const std::shared_ptr<CurlRuntime>& runtime,
                                                const TransportLimits& limits);
  void release(std::unique_ptr<EasyHandle> handle);

  using Done = boost::asio::any_completion_handler<void(CURLcode)>;
  // Runs the transfer the handle is set up for; `done` runs on the loop, never before this returns,
  // with libcurl's result. The handle and what its options point to must stay until then.
  void start(EasyHandle& handle, Done done);
  // Stops a transfer that was started and has not ended: it leaves libcurl now, so its connection
  // is closed rather than kept, and `done` runs (on the loop, later) with `reported`. Must not be
  // called from inside one of libcurl's callbacks.
  void stop(EasyHandle& handle, CURLcode reported);
  // A transfer whose body callback paused it takes its body again; may call that callback at once.
  void resume(EasyHandle& handle);
  // On the loop, before it ends while other loops go on: no fetch is sent here any more. The pool,
  // to wait in for those sent before (ConnectionPool::waitUntilUnvisited); none if it never fetched.
  std::shared_ptr<ConnectionPool> leavePool();

 private:
  struct Watch;

  void shutdown() override;
  bool makeMulti();
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* loop, void* watch);
  static curl_socket_t openSocket(void* loop, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* loop, curl_socket_t socket);
  void stopWatching(curl_socket_t socket);
  void publishIdle();
  static int onTimer(CURLM* multi, long milliseconds, void* loop);
  void wait(const std::shared_ptr<Watch>& watch);
  void act(curl_socket_t socket, int events);
  void collectDone();
  void finish(CURL* easy, CURLcode code);
  struct IdleWait;
  void becameIdle();
  void armIdleWait(IdleWait& wait);
  void closeExcessConnections();
  void closeKeptConnections();
  void dropMulti();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<CurlRuntime> runtime_;  // the first handle's, kept until the multi handle goes
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, Done> transfers_;  // each running transfer, and whom it tells
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;  // sockets libcurl waits on
  // Sockets of connections a transfer left in the cache, until they close (closeSocket): a
  // socket libcurl gives up while connecting, and may close without the callback, is never one.
  std::unordered_set<curl_socket_t> connections_;
  std::unordered_map<curl_socket_t, CURL*> busy_;  // those a running transfer uses
  std::size_t publishedIdle_ = 0;
  bool dropping_ = false;  // the multi handle is closing its connections
  boost::asio::steady_timer timer_;
  std::uint64_t timerRound_ = 0;
  // Once the loop has had no transfer for a while: its connections close when the process holds
  // more idle than it keeps, and all close after the limit's idle time.
  struct IdleWait {
    explicit IdleWait(const boost::asio::any_io_executor& executor, void (CurlLoop::*action)())
        : timer(executor), due(action) {}
    boost::asio::steady_timer timer;
    void (CurlLoop::*due)();
    std::chrono::milliseconds delay{0};
    bool pending = false;
  };
  std::chrono::steady_clock::time_point idleSince_;
  IdleWait excessWait_;
  IdleWait idleWait_;
  std::size_t keptIdle_ = 4;
  std::vector<std::unique_ptr<EasyHandle>> idle_;
  bool shutDown_ = false;
};

}  // namespace quenlor::broker
