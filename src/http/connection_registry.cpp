#include "http/connection_registry.hpp"

#include <algorithm>

namespace quenlor::http {

namespace {

// A burst: this many connections at once, or an eighth of the head budget in use. It is over
// when the connections are down to an eighth of their peak and the heads to a sixty-fourth.
constexpr std::size_t burstConnections = 1024;

}  // namespace

ConnectionRegistry::ConnectionRegistry(Limits limits, std::function<void()> burstOver)
    : limits_(limits), burstOver_(std::move(burstOver)) {}

ConnectionRegistry::Enrollment ConnectionRegistry::enroll(std::weak_ptr<Connection> connection,
                                                          const ClientAddress& address) {
  std::lock_guard guard(lock_);
  Enrollment enrollment;
  const std::size_t bound = limits_.maxConnections;
  const auto known = clients_.find(address);
  if (bound != 0) {
    const std::size_t share = std::max<std::size_t>(1, bound / 2);
    if (known != clients_.end() && known->second.connections >= share) {
      // One address cannot push out everyone else's connections, only its own.
      enrollment.evicted = evictFirst(&known->second);
      if (!enrollment.evicted) return enrollment;
    } else if (entries_.size() >= bound) {
      enrollment.evicted = evictFirst(nullptr);
      if (!enrollment.evicted) return enrollment;
    }
  }
  Client& client = known != clients_.end() ? known->second : clients_.try_emplace(address).first->second;
  ++client.connections;
  entries_.emplace_back();
  Entry& entry = entries_.back();
  entry.connection = std::move(connection);
  entry.address = address;
  entry.client = &client;
  joinLine(entry);
  open_.fetch_add(1, std::memory_order_relaxed);
  noteGrowth();
  enrollment.handle = std::prev(entries_.end());
  return enrollment;
}

bool ConnectionRegistry::setEvictable(Handle handle, bool evictable, bool anew, bool carried) {
  std::lock_guard guard(lock_);
  Entry& entry = *handle;
  if (entry.evicted) return false;
  entry.evictable = evictable;
  if (anew || (carried && !entry.carried)) {
    leaveLine(entry);
    entry.carried = entry.carried || carried;
    joinLine(entry);
  }
  return true;
}

ConnectionRegistry::HeadRoom ConnectionRegistry::chargeHead(Handle handle, std::size_t bytes) {
  HeadRoom room;
  std::unique_lock guard(lock_);
  Entry& entry = *handle;
  if (entry.evicted) return room;
  if (limits_.headBudget == 0) {
    room.granted = true;
    return room;
  }
  // The memory of heads whose connections were closed counts until they are gone: their buffers
  // are freed only then, on their own loops.
  if (headBytes_ - entry.headBytes + bytes > limits_.headBudget) {
    // Oldest first: a head that has taken long is the likelier attacker, and a collector's is quick.
    // Closed now, they make room for the heads that come after this one.
    std::size_t liveOthers = headBytes_ - dyingHeadBytes_ - entry.headBytes;
    for (auto oldest = heads_.begin(); liveOthers + bytes > limits_.headBudget && oldest != heads_.end();) {
      Entry& victim = *oldest++;
      if (&victim == &entry) continue;
      liveOthers -= victim.headBytes;
      evict(victim);
      if (auto connection = victim.connection.lock()) {
        evicted_.fetch_add(1, std::memory_order_relaxed);
        room.evicted.push_back(std::move(connection));
      }
    }
    return room;
  }
  headBytes_ += bytes - entry.headBytes;
  entry.headBytes = bytes;
  if (!entry.inHeads.is_linked()) heads_.push_back(entry);
  room.granted = true;
  noteGrowth();
  return room;
}

void ConnectionRegistry::releaseHead(Handle handle) {
  bool over = false;
  {
    std::lock_guard guard(lock_);
    uncharge(*handle);
    over = burstEnded();
  }
  if (over && burstOver_) burstOver_();
}

void ConnectionRegistry::remove(Handle handle) {
  bool over = false;
  {
    std::lock_guard guard(lock_);
    Entry& entry = *handle;
    uncharge(entry);
    leaveLine(entry);
    if (--entry.client->connections == 0) clients_.erase(entry.address);
    entries_.erase(handle);
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (entries_.empty()) emptied_.notify_all();
    over = burstEnded();
  }
  if (over && burstOver_) burstOver_();
}

std::shared_ptr<Connection> ConnectionRegistry::evictOldest() {
  std::lock_guard guard(lock_);
  return evictFirst(nullptr);
}

bool ConnectionRegistry::quiet() const {
  std::lock_guard guard(lock_);
  return !burst_;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::all() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<Connection>> connections;
  for (const Entry& entry : entries_) {
    if (auto connection = entry.connection.lock()) connections.push_back(std::move(connection));
  }
  return connections;
}

bool ConnectionRegistry::waitUntilEmptyFor(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return emptied_.wait_for(guard, limit, [&] { return entries_.empty(); });
}

void ConnectionRegistry::leaveLine(Entry& entry) {
  if (!entry.inLine.is_linked()) return;
  auto& line = lines_[entry.carried];
  line.erase(line.iterator_to(entry));
  auto& clientLine = entry.client->lines[entry.carried];
  clientLine.erase(clientLine.iterator_to(entry));
}

void ConnectionRegistry::joinLine(Entry& entry) {
  lines_[entry.carried].push_back(entry);
  entry.client->lines[entry.carried].push_back(entry);
}

void ConnectionRegistry::uncharge(Entry& entry) {
  headBytes_ -= entry.headBytes;
  if (entry.evicted) dyingHeadBytes_ -= entry.headBytes;
  entry.headBytes = 0;
  if (entry.inHeads.is_linked()) heads_.erase(heads_.iterator_to(entry));
}

// Those with a request in progress stay in line (they keep their place) and are passed over; they
// are few, as the cap on requests in flight bounds them, and all in the second line.
std::shared_ptr<Connection> ConnectionRegistry::evictFirst(Client* client) {
  const auto first = [](auto& lines) -> Entry* {
    for (auto& line : lines) {
      for (Entry& entry : line) {
        if (entry.evictable) return &entry;
      }
    }
    return nullptr;
  };
  for (;;) {
    Entry* entry = client != nullptr ? first(client->lines) : first(lines_);
    if (entry == nullptr) return nullptr;
    evict(*entry);
    if (auto connection = entry->connection.lock()) {
      evicted_.fetch_add(1, std::memory_order_relaxed);
      return connection;
    }
    // Already on its way out: it leaves the registry by itself.
  }
}

// Its head's memory counts until the connection is gone.
void ConnectionRegistry::evict(Entry& entry) {
  entry.evicted = true;
  leaveLine(entry);
  dyingHeadBytes_ += entry.headBytes;
  if (entry.inHeads.is_linked()) heads_.erase(heads_.iterator_to(entry));
}

void ConnectionRegistry::noteGrowth() {
  const bool manyHeads = limits_.headBudget != 0 && headBytes_ >= limits_.headBudget / 8;
  if (!burst_ && (entries_.size() >= burstConnections || manyHeads)) {
    burst_ = true;
    burstPeak_ = 0;
  }
  if (burst_) burstPeak_ = std::max(burstPeak_, entries_.size());
}

bool ConnectionRegistry::burstEnded() {
  if (!burst_ || entries_.size() > burstPeak_ / 8 || headBytes_ > limits_.headBudget / 64) return false;
  burst_ = false;
  return true;
}

}  // namespace quenlor::http
