#pragma once
// Every open connection, in two groups: those with a request in progress, and those without one
// (a silent client, a slow head, a TLS handshake, an idle keep-alive), the latter in the order they
// began to wait. At the bound, the one that has waited longest makes room for a new one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace quenlor::http {

class Connection;

class ConnectionRegistry {
  struct Entry {
    std::weak_ptr<Connection> connection;
    bool evicted = false;
    bool busy = false;  // in busy_, else in waiting_
  };

 public:
  using Handle = std::list<Entry>::iterator;

  // A new connection, waiting for its first request.
  Handle add(std::weak_ptr<Connection> connection);
  // The connection's request head is in: false when it was evicted meanwhile and must end.
  bool startRequest(Handle handle);
  // The answer is done; the connection waits for the next request.
  void endRequest(Handle handle);
  void remove(Handle handle);

  // The connection that has waited longest without a request, taken out of the waiting order so
  // it is chosen only once; null when every connection has a request in progress.
  std::shared_ptr<Connection> evictLongestWaiting();

  std::size_t size() const;
  // For the exporter's own metrics, without the lock: connections open now, and those closed by
  // eviction since the start.
  std::uint64_t openConnections() const { return open_.load(std::memory_order_relaxed); }
  std::uint64_t evictedConnections() const { return evicted_.load(std::memory_order_relaxed); }
  std::vector<std::shared_ptr<Connection>> all() const;
  // Until no connection is left, or for at most `limit`; true when none is left.
  bool waitUntilEmptyFor(std::chrono::milliseconds limit);

 private:
  mutable std::mutex lock_;
  std::condition_variable emptied_;
  std::list<Entry> waiting_;  // oldest first
  std::list<Entry> busy_;     // with a request in progress, or evicted and not yet gone
  std::atomic<std::uint64_t> open_{0};
  std::atomic<std::uint64_t> evicted_{0};
};

}  // namespace quenlor::http
