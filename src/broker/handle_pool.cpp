#include "broker/handle_pool.hpp"

#include <algorithm>

#include "broker/exchange.hpp"

namespace quenlor::broker {

namespace {

constexpr const char* userAgent = "quenlor-exporter/1.0";

template <class T>
void set(CURL* curl, CURLoption option, T value) {
  curl_easy_setopt(curl, option, value);
}

}  // namespace

EasyHandle::EasyHandle(CURL* curl, CURLSH* share, const TransportLimits& limits) : curl_(curl) {
  set(curl_, CURLOPT_SHARE, share);
  set(curl_, CURLOPT_ERRORBUFFER, errorBuffer_.data());
  set(curl_, CURLOPT_NOSIGNAL, 1L);
  set(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  set(curl_, CURLOPT_HTTPGET, 1L);
  set(curl_, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the fetch, by its own rules
  set(curl_, CURLOPT_PATH_AS_IS, 1L);      // the request target is the path as it stands
  set(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(curl_, CURLOPT_ACCEPT_ENCODING, "gzip");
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
  set(curl_, CURLOPT_WRITEFUNCTION, &ExchangeState::onBody);
  set(curl_, CURLOPT_HEADERFUNCTION, &ExchangeState::onHeader);
  set(curl_, CURLOPT_NOPROGRESS, 0L);
  set(curl_, CURLOPT_XFERINFOFUNCTION, &ExchangeState::onProgress);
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

HandlePool::Lease HandlePool::acquire() {
  {
    std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      std::unique_ptr<EasyHandle> handle = std::move(idle_.back().handle);
      idle_.pop_back();
      return Lease(*this, std::move(handle));
    }
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Lease(*this, nullptr);
  return Lease(*this, std::make_unique<EasyHandle>(curl, share_.get(), limits_));
}

void HandlePool::release(std::unique_ptr<EasyHandle> handle) {
  std::unique_lock guard(lock_);
  if (idle_.size() >= maxIdle) {
    guard.unlock();
    return;  // `handle` closes its connections on the way out
  }
  idle_.push_back({std::move(handle), std::chrono::steady_clock::now()});
}

void HandlePool::closeIdle(std::chrono::steady_clock::time_point now) {
  std::vector<Idle> expired;
  {
    std::lock_guard guard(lock_);
    const auto firstKept = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& entry) {
      return now - entry.since < limits_.idleConnection;
    });
    expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(firstKept));
    idle_.erase(idle_.begin(), firstKept);
  }
  // `expired` closes its handles here, outside the lock.
}

void HandlePool::closeIdleUntilStopped(std::stop_token stop) {
  std::unique_lock guard(lock_);
  while (!stop.stop_requested()) {
    auto deadline = std::chrono::steady_clock::now() + limits_.idleConnection;
    if (!idle_.empty()) deadline = idle_.front().since + limits_.idleConnection;
    wake_.wait_until(guard, stop, deadline, [] { return false; });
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
