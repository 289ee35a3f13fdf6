#include "http/connection_registry.hpp"

namespace quenlor::http {

ConnectionRegistry::Handle ConnectionRegistry::add(std::weak_ptr<Connection> connection) {
  std::lock_guard guard(lock_);
  waiting_.push_back(Entry{std::move(connection)});
  open_.fetch_add(1, std::memory_order_relaxed);
  return std::prev(waiting_.end());
}

bool ConnectionRegistry::startRequest(Handle handle) {
  std::lock_guard guard(lock_);
  if (handle->evicted) return false;
  handle->busy = true;
  busy_.splice(busy_.end(), waiting_, handle);
  return true;
}

void ConnectionRegistry::endRequest(Handle handle) {
  std::lock_guard guard(lock_);
  if (handle->evicted) return;
  handle->busy = false;
  waiting_.splice(waiting_.end(), busy_, handle);
}

void ConnectionRegistry::remove(Handle handle) {
  std::lock_guard guard(lock_);
  (handle->busy ? busy_ : waiting_).erase(handle);
  open_.fetch_sub(1, std::memory_order_relaxed);
  if (waiting_.empty() && busy_.empty()) emptied_.notify_all();
}

std::shared_ptr<Connection> ConnectionRegistry::evictLongestWaiting() {
  std::lock_guard guard(lock_);
  while (!waiting_.empty()) {
    const Handle oldest = waiting_.begin();
    oldest->evicted = true;
    oldest->busy = true;
    busy_.splice(busy_.end(), waiting_, oldest);
    if (auto connection = oldest->connection.lock()) {
      evicted_.fetch_add(1, std::memory_order_relaxed);
      return connection;
    }
    // Already on its way out: it leaves the registry by itself.
  }
  return nullptr;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard guard(lock_);
  return waiting_.size() + busy_.size();
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::all() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<Connection>> connections;
  for (const auto* group : {&waiting_, &busy_}) {
    for (const Entry& entry : *group) {
      if (auto connection = entry.connection.lock()) connections.push_back(std::move(connection));
    }
  }
  return connections;
}

bool ConnectionRegistry::waitUntilEmptyFor(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return emptied_.wait_for(guard, limit, [&] { return waiting_.empty() && busy_.empty(); });
}

}  // namespace quenlor::http
