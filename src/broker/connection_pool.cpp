#include "broker/connection_pool.hpp"

namespace quenlor::broker {

PoolHold& PoolHold::operator=(PoolHold&& other) noexcept {
  if (this != &other) {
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
  pool_->let(loop_, kind_);
  pool_.reset();
}

void ConnectionPool::publish(const void* loop, const boost::asio::any_io_executor& executor,
                             std::size_t idle) {
  const std::lock_guard held(lock_);
  Loop& entry = loops_[loop];
  if (!entry.executor) entry.executor = executor;
  entry.idle = idle;
}

void ConnectionPool::withdraw(const void* loop) {
  const std::lock_guard held(lock_);
  if (auto found = loops_.find(loop); found != loops_.end()) found->second.withdrawn = true;
}

bool ConnectionPool::waitUntilUnvisited(const void* loop, std::chrono::milliseconds limit) {
  std::unique_lock held(lock_);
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
    return entry.idle > entry.claimed ? entry.idle - entry.claimed : 0;
  };
  auto best = loops_.find(home);
  if (best == loops_.end() || free(best->second) == 0) {
    best = loops_.end();
    for (auto it = loops_.begin(); it != loops_.end(); ++it) {
      if (it->second.withdrawn || free(it->second) == 0) continue;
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
  if (found == loops_.end()) return {};
  ++found->second.visits;
  return PoolHold(shared_from_this(), claim.loop(), found->second.executor, PoolHold::Kind::visit);
}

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
  if (total <= kept) return false;
  found->second.idle = 0;
  return true;
}

void ConnectionPool::let(const void* loop, PoolHold::Kind kind) {
  {
    const std::lock_guard held(lock_);
    const auto found = loops_.find(loop);
    if (found == loops_.end()) return;
    std::size_t& count = kind == PoolHold::Kind::claim ? found->second.claimed : found->second.visits;
    if (count > 0) --count;
  }
  unvisited_.notify_all();
}

}  // namespace quenlor::broker
