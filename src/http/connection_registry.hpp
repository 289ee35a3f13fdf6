#pragma once
// Every open connection, and who makes room when room runs short. Connections stand in line in the
// order they began to wait for their client: when accepted, when their first request has come in
// whole, each time the socket has taken a part of a response that had to wait for it, and each time
// a response is done and they go idle; a request's other phases keep that place, so a client that
// paces its head or its body, or stops taking its response, grows older in line like a silent one.
// There are two lines: connections that have not yet carried a whole request (silent ones, say)
// stand in the first, and make room before any in the second, so a collector's kept-alive
// connection and the response it is taking outlast a flood of connections that never ask. A
// connection in a phase its client paces (see connection_phase.hpp) is evictable. At the connection
// bound the oldest evictable one makes room for a newcomer; a client address at its share (half the
// bound) makes room from its own, or has its newcomer turned away when none of its connections is
// evictable; unfinished heads share one memory budget: a head that would pass it is refused, and the
// oldest other heads are closed to make room for the ones that come after it.

#include <array>
#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/socket.hpp"

namespace quenlor::http {

class Connection;

class ConnectionRegistry {
  using Hook = boost::intrusive::list_member_hook<>;
  struct Client;
  struct Entry {
    std::weak_ptr<Connection> connection;
    ClientAddress address;
    Client* client = nullptr;   // of `address`
    std::size_t headBytes = 0;  // counted against the head budget
    bool evictable = true;
    bool carried = false;  // has carried a whole request: in the second line
    bool evicted = false;  // then in none of the orders
    Hook inLine;           // in order of beginning to wait
    Hook inClientLine;     // the same, among its client's
    Hook inHeads;          // charged, in order of first being charged
  };
  template <Hook Entry::*member>
  using Order = boost::intrusive::list<Entry, boost::intrusive::member_hook<Entry, Hook, member>>;
  // The two lines: the first makes room before the second.
  template <Hook Entry::*member>
  using Lines = std::array<Order<member>, 2>;
  struct Client {
    std::size_t connections = 0;
    Lines<&Entry::inClientLine> lines;
  };

 public:
  using Handle = std::list<Entry>::iterator;

  struct Limits {
    std::size_t maxConnections = 0;  // zero: no bound and no share
    std::size_t headBudget = 0;      // bytes of unfinished heads' read buffers in all; zero: no budget
  };
  // `burstOver` is told, outside the lock, when many connections or much head memory came and went.
  ConnectionRegistry(Limits limits, std::function<void()> burstOver);
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  struct Enrollment {
    std::optional<Handle> handle;         // none: the newcomer is turned away
    std::shared_ptr<Connection> evicted;  // closed to make room; the caller stops it
  };
  // A new connection from `client`; evictable, as it waits for its first request.
  Enrollment enroll(std::weak_ptr<Connection> connection, const ClientAddress& address);

  // The connection entered a phase that is, or is not, evictable, and with `anew` it takes the last
  // place in line: false when it was evicted meanwhile and must end. With `carried` it has carried a
  // whole request: it takes the last place in the second line, for good.
  bool setEvictable(Handle handle, bool evictable, bool anew, bool carried = false);

  struct HeadRoom {
    bool granted = false;
    std::vector<std::shared_ptr<Connection>> evicted;  // closed to make room; the caller stops them
  };
  // The connection's unfinished head is to hold `bytes` of read buffer in all. Refused when that
  // would pass the budget (the oldest other heads are then closed, so that later heads find room
  // once their memory is back), or when the connection was evicted.
  HeadRoom chargeHead(Handle handle, std::size_t bytes);
  // The head is done (or given up): its memory no longer counts.
  void releaseHead(Handle handle);

  void remove(Handle handle);

  // The evictable connection that has waited longest, taken out of line so it is chosen once; null
  // when none is evictable.
  std::shared_ptr<Connection> evictOldest();

  // No burst of connections or head memory is under way.
  bool quiet() const;

  std::size_t size() const;
  // For the exporter's own metrics, without the lock: connections open now, and those closed to
  // make room (at the bound, at an address's share, or for the head budget) since the start.
  std::uint64_t openConnections() const { return open_.load(std::memory_order_relaxed); }
  std::uint64_t evictedConnections() const { return evicted_.load(std::memory_order_relaxed); }
  std::vector<std::shared_ptr<Connection>> all() const;
  // Until no connection is left, or for at most `limit`; true when none is left.
  bool waitUntilEmptyFor(std::chrono::milliseconds limit);

 private:
  // Each called with the lock held.
  void leaveLine(Entry& entry);
  void joinLine(Entry& entry);
  void uncharge(Entry& entry);
  // The oldest evictable connection of `client`, or of all when null.
  std::shared_ptr<Connection> evictFirst(Client* client);
  void evict(Entry& entry);
  void noteGrowth();
  bool burstEnded();

  const Limits limits_;
  const std::function<void()> burstOver_;
  mutable std::mutex lock_;
  std::atomic<std::uint64_t> open_{0};
  std::atomic<std::uint64_t> evicted_{0};
  std::condition_variable emptied_;
  std::list<Entry> entries_;
  std::unordered_map<ClientAddress, Client, ClientAddressHash> clients_;
  Lines<&Entry::inLine> lines_;
  Order<&Entry::inHeads> heads_;
  std::size_t headBytes_ = 0;       // charged, by live and evicted connections
  std::size_t dyingHeadBytes_ = 0;  // of those, by evicted connections not yet gone
  bool burst_ = false;
  std::size_t burstPeak_ = 0;  // connections at the most, during a burst
};

}  // namespace quenlor::http
