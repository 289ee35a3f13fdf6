#include "web/token_bucket.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quenlor::web {

namespace {

// Bounds on the interval and on what a bucket holds (burst times interval) that keep every sum
// below in 64 bits: 2^61 ns, 73 years, beyond any setting that means something.
constexpr std::int64_t longest = std::int64_t(1) << 61;

std::int64_t nanosOf(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

TokenBuckets::TokenBuckets(std::chrono::nanoseconds interval, std::uint64_t burst, SteadyClock now,
                           std::size_t clients)
    : interval_(std::clamp<std::int64_t>(interval.count(), 1, longest)),
      tolerance_(std::int64_t(std::min<std::uint64_t>(burst, std::uint64_t(longest / interval_))) *
                 interval_),
      now_(std::move(now)),
      clients_(std::max<std::size_t>(1, clients)) {}

std::optional<std::chrono::nanoseconds> TokenBuckets::take(const http::ClientAddress& client) {
  const std::int64_t now = nanosOf(now_());
  std::lock_guard guard(lock_);
  // Buckets full again by now hold nothing worth keeping: the least recently asked go first.
  while (!line_.empty() && line_.front().fullAt <= now) {
    byClient_.erase(line_.front().client);
    line_.pop_front();
  }
  auto found = byClient_.find(client);
  if (found == byClient_.end()) {
    if (line_.size() >= clients_) {
      byClient_.erase(line_.front().client);
      line_.pop_front();
    }
    line_.push_back(Bucket{client, std::numeric_limits<std::int64_t>::min()});
    found = byClient_.emplace(client, std::prev(line_.end())).first;
  } else {
    // Asked again, refused or not: the last to be forgotten.
    line_.splice(line_.end(), line_, found->second);
  }
  Bucket& bucket = *found->second;
  // Taking a token moves the time the bucket is full again one interval on.
  const std::int64_t next = std::max(bucket.fullAt, now) + interval_;
  if (next - now > tolerance_) return std::chrono::nanoseconds(next - now - tolerance_);
  bucket.fullAt = next;
  return std::nullopt;
}

std::size_t TokenBuckets::remembered() const {
  std::lock_guard guard(lock_);
  return line_.size();
}

}  // namespace quenlor::web
