#pragma once
// A limit on requests, as a token bucket for each client address (counted as the connection share
// counts them: an IPv4 address, an IPv6 /64): a token comes every interval, at most `burst` are
// kept, each request takes one of its client's, and a client's bucket starts full. So one address
// cannot spend the tokens of every other. A full bucket is the same as none, so only clients whose
// buckets are not full are remembered, at most a bound of them: past it, the one that asked longest
// ago is forgotten (its bucket full again).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "http/socket.hpp"
#include "web/steady_clock.hpp"

namespace quenlor::web {

// Clients remembered at most: about 100 bytes each.
inline constexpr std::size_t rateLimitClients = 16384;

class TokenBuckets {
 public:
  // `interval` above zero, `burst` at least 1, `clients` at least 1.
  TokenBuckets(std::chrono::nanoseconds interval, std::uint64_t burst,
               SteadyClock now = std::chrono::steady_clock::now, std::size_t clients = rateLimitClients);
  TokenBuckets(const TokenBuckets&) = delete;
  TokenBuckets& operator=(const TokenBuckets&) = delete;

  // Takes a token of `client`'s: nothing when there was one, else how long until its next one
  // comes. Safe from any thread; a short lock, never a wait.
  std::optional<std::chrono::nanoseconds> take(const http::ClientAddress& client);

  // Clients whose buckets are remembered now (not full, or not yet found full).
  std::size_t remembered() const;

 private:
  struct Bucket {
    http::ClientAddress client;
    // The time at which the bucket would be full again, in the clock's nanoseconds. At or before
    // now: full.
    std::int64_t fullAt = 0;
  };
  using Line = std::list<Bucket>;  // least recently asked first

  const std::int64_t interval_;   // nanoseconds
  const std::int64_t tolerance_;  // how far ahead of now a bucket may be spent: burst intervals
  const SteadyClock now_;
  const std::size_t clients_;
  mutable std::mutex lock_;  // guards the rest
  Line line_;
  std::unordered_map<http::ClientAddress, Line::iterator, http::ClientAddressHash> byClient_;
};

}  // namespace quenlor::web
