#include "broker/handle_pool.hpp"

#include <malloc.h>

#include <algorithm>

namespace quenlor::broker {

namespace {

constexpr const char* userAgent = "quenlor-exporter/1.0";

template <class T>
void set(CURL* curl, CURLoption option, T value) {
  curl_easy_setopt(curl, option, value);
}

}  // namespace

EasyHandle::EasyHandle(CURL* curl, CURLM* multi, CURLSH* share, const TransportLimits& limits)
    : curl_(curl), multi_(multi) {
  set(curl_, CURLOPT_SHARE, share);
  set(curl_, CURLOPT_ERRORBUFFER, errorBuffer_.data());
  set(curl_, CURLOPT_NOSIGNAL, 1L);
  set(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  set(curl_, CURLOPT_HTTPGET, 1L);
  set(curl_, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the fetch, by its own rules
  set(curl_, CURLOPT_PATH_AS_IS, 1L);      // the request target is the path as it stands
  set(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The fetch asks for gzip itself and inflates it as it streams, checking every trailer, which
  // libcurl's own decoding does not.
  set(curl_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(curl_, CURLOPT_USERAGENT, userAgent);
  set(curl_, CURLOPT_NOPROXY, "");  // the proxy is chosen per request; libcurl must not read the environment
  set(curl_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
  set(curl_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepAliveIdle.count()));
  set(curl_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepAliveInterval.count()));
  set(curl_, CURLOPT_MAXAGE_CONN, static_cast<long>(limits.idleConnection.count()));
  // libcurl's connect limit spans resolution, TCP and TLS together; the exchange's progress
  // callback holds each phase to its own limit, this is the backstop.
  set(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tlsHandshake).count()));
}

HandlePool::HandlePool(TransportLimits limits) : limits_(limits), share_(curl_share_init()) {
  if (share_) {
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &HandlePool::lockShared);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &HandlePool::unlockShared);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  closer_ = std::jthread([this](std::stop_token stop) { closeIdleUntilStopped(stop); });
}

HandlePool::~HandlePool() {
  closer_.request_stop();
  closer_.join();
  idle_.clear();  // every easy handle goes before the share handle they use
}

Expected<HandlePool::Lease> HandlePool::acquire() {
  {
    std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      std::unique_ptr<EasyHandle> handle = std::move(idle_.back().handle);
      idle_.pop_back();
      return Lease(*this, std::move(handle));
    }
  }
  CURL* curl = curl_easy_init();
  CURLM* multi = curl != nullptr ? curl_multi_init() : nullptr;
  if (multi == nullptr) {
    curl_easy_cleanup(curl);
    return Error{ErrorKind::broker, "out of memory for a connection handle"};
  }
  return Lease(*this, std::make_unique<EasyHandle>(curl, multi, share_.get(), limits_));
}

void HandlePool::release(std::unique_ptr<EasyHandle> handle) {
  std::unique_lock guard(lock_);
  if (idle_.size() >= maxIdle) {
    guard.unlock();
    return;  // `handle` closes its connections on the way out
  }
  idle_.push_back({std::move(handle), std::chrono::steady_clock::now()});
  // The closer sleeps until the deadline it last worked out, and works it out again then; it is
  // woken only when this handle brings one sooner (the first idle one, or one beyond the warm set),
  // not once a fetch, which would cost a scrape two context switches.
  const bool sooner = nextExpiry() < closerWakes_;
  guard.unlock();
  if (sooner) wake_.notify_one();
}

std::size_t HandlePool::idleHandles() const {
  std::lock_guard guard(lock_);
  return idle_.size();
}

std::chrono::steady_clock::time_point HandlePool::nextExpiry() const {
  const Idle& oldest = idle_.front();
  if (idle_.size() > limits_.warmSet)
    return oldest.since +
           std::min<std::chrono::steady_clock::duration>(limits_.burstDelay, limits_.idleConnection);
  return oldest.since + limits_.idleConnection;
}

void HandlePool::closeIdle(std::chrono::steady_clock::time_point now) {
  std::vector<Idle> expired;
  {
    std::lock_guard guard(lock_);
    // Oldest first: what expires is always at the front.
    std::size_t count = 0;
    while (count < idle_.size()) {
      const bool beyondWarmSet = idle_.size() - count > limits_.warmSet;
      const auto idleFor = now - idle_[count].since;
      if (idleFor < limits_.idleConnection && !(beyondWarmSet && idleFor >= limits_.burstDelay)) break;
      ++count;
    }
    const auto firstKept = idle_.begin() + static_cast<std::ptrdiff_t>(count);
    expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(firstKept));
    idle_.erase(idle_.begin(), firstKept);
  }
  if (expired.empty()) return;
  // The handles close here, outside the lock. What a burst left behind (these handles, and the
  // caches of its connection threads, which ended after the server last trimmed the heap) goes
  // back to the system with them, so the idle service shrinks back after a burst.
  expired.clear();
  malloc_trim(0);
}

void HandlePool::closeIdleUntilStopped(std::stop_token stop) {
  std::unique_lock guard(lock_);
  while (!stop.stop_requested()) {
    if (idle_.empty()) {
      closerWakes_ = std::chrono::steady_clock::time_point::max();
      wake_.wait(guard, stop, [this] { return !idle_.empty(); });
    } else {
      const auto deadline = nextExpiry();
      closerWakes_ = deadline;
      // Woken early by a release that brings the deadline forward; it is computed again then.
      wake_.wait_until(guard, stop, deadline, [&] { return idle_.empty() || nextExpiry() < deadline; });
    }
    if (stop.stop_requested()) break;
    guard.unlock();
    closeIdle(std::chrono::steady_clock::now());
    guard.lock();
  }
}

void HandlePool::lockShared(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<HandlePool*>(pool)->sharedLocks_[static_cast<std::size_t>(data)].lock();
}

void HandlePool::unlockShared(CURL*, curl_lock_data data, void* pool) {
  static_cast<HandlePool*>(pool)->sharedLocks_[static_cast<std::size_t>(data)].unlock();
}

}  // namespace quenlor::broker
