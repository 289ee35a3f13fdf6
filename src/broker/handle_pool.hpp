#pragma once
// The pool of libcurl easy handles behind all fetches. Each handle serves one fetch at a time and
// keeps its own connections, so a connection is never shared between threads; only DNS answers
// and TLS sessions are shared, under locks.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace quenlor::broker {

struct TransportLimits {
  std::chrono::milliseconds connect{30'000};       // name resolution and TCP connect, all addresses
  std::chrono::milliseconds tlsHandshake{10'000};  // from TCP connect to the first request byte
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{30};
  std::chrono::seconds idleConnection{90};  // a pooled connection unused this long is closed
  // The most recently used idle handles keep the rule above; the others, left over from a burst
  // of fetches at once, are closed once idle this long.
  std::size_t warmSet = 4;
  std::chrono::milliseconds burstDelay{10'000};
};

// One easy handle with the transport's fixed settings, and the multi handle that runs its
// transfers on an event loop and keeps its connections between them.
class EasyHandle {
 public:
  EasyHandle(CURL* curl, CURLM* multi, CURLSH* share, const TransportLimits& limits);
  ~EasyHandle() {
    curl_multi_cleanup(multi_);  // closes the connections it keeps
    curl_easy_cleanup(curl_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const { return curl_; }
  CURLM* multi() const { return multi_; }
  char* errorBuffer() { return errorBuffer_.data(); }

  // Closed with its connections when its lease ends, instead of going back to the pool.
  void retire() { retired_ = true; }
  bool retired() const { return retired_; }

 private:
  CURL* curl_;
  CURLM* multi_;
  bool retired_ = false;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

class HandlePool {
 public:
  // libcurl must be initialised (curl_global_init) before.
  explicit HandlePool(TransportLimits limits = {});
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle lent to one fetch, back in the pool when the lease ends unless it was retired.
  class Lease {
   public:
    Lease(HandlePool& pool, std::unique_ptr<EasyHandle> handle) : pool_(&pool), handle_(std::move(handle)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (handle_ && !handle_->retired()) pool_->release(std::move(handle_));
    }
    EasyHandle& operator*() const { return *handle_; }
    EasyHandle* operator->() const { return handle_.get(); }

   private:
    HandlePool* pool_;
    std::unique_ptr<EasyHandle> handle_;
  };

  // The most recently returned handle (its connections are the warmest), or a new one; the cause
  // when libcurl cannot make one.
  [[nodiscard]] Expected<Lease> acquire();

  // Closes, with their connections, the handles idle for `idleConnection` at `now`, and those
  // beyond the warm set idle for `burstDelay`.
  void closeIdle(std::chrono::steady_clock::time_point now);

  std::size_t idleHandles() const;

  const TransportLimits& limits() const { return limits_; }

 private:
  struct Idle {
    std::unique_ptr<EasyHandle> handle;
    std::chrono::steady_clock::time_point since;
  };

  void release(std::unique_ptr<EasyHandle> handle);
  // When the oldest idle handle is due to close; idle_ must not be empty, lock_ held.
  std::chrono::steady_clock::time_point nextExpiry() const;
  void closeIdleUntilStopped(std::stop_token stop);
  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* pool);
  static void unlockShared(CURL*, curl_lock_data data, void* pool);

  // More idle handles than this are closed at once instead of kept.
  static constexpr std::size_t maxIdle = 64;

  TransportLimits limits_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> sharedLocks_;
  struct ShareRelease {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };
  std::unique_ptr<CURLSH, ShareRelease> share_;

  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  std::vector<Idle> idle_;  // oldest first
  // When the closer looks next, as it last worked out: what a release compares its deadline with.
  std::chrono::steady_clock::time_point closerWakes_ = std::chrono::steady_clock::time_point::max();
  std::jthread closer_;  // last member: stops before the rest is torn down
};

}  // namespace quenlor::broker
