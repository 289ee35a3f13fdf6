// The request rate limit: the token buckets of client addresses on a clock the test moves, and the
// 429 response the policy gives in a request's place, across reloads of the file.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "web/reloadable_web_config.hpp"
#include "web/token_bucket.hpp"
#include "web_fixtures.hpp"

namespace quenlor::web {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::Files;

struct Clock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  SteadyClock function() {
    return [this] { return now; };
  }
};

// The address a peer at `text` (IPv4 or IPv6) counts under.
http::ClientAddress clientAt(const char* text) {
  sockaddr_storage storage{};
  if (std::strchr(text, ':') != nullptr) {
    auto& six = reinterpret_cast<sockaddr_in6&>(storage);
    six.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &six.sin6_addr), 1) << text;
  } else {
    auto& four = reinterpret_cast<sockaddr_in&>(storage);
    four.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &four.sin_addr), 1) << text;
  }
  return http::clientAddressOf(storage);
}

const http::ClientAddress client = clientAt("192.0.2.1");

// One client's bucket, as the tests of the bucket's arithmetic see it.
struct TokenBucket {
  TokenBucket(nanoseconds interval, std::uint64_t burst, SteadyClock now) : buckets(interval, burst, now) {}
  std::optional<nanoseconds> take() { return buckets.take(client); }
  TokenBuckets buckets;
};

// How many takes in a row succeed before the first refusal (at most `most`), and that refusal's wait.
template <class Take>
std::pair<int, std::optional<nanoseconds>> drainWith(Take take, int most = 1000) {
  for (int taken = 0; taken < most; ++taken) {
    if (auto wait = take()) return {taken, wait};
  }
  return {most, std::nullopt};
}

std::pair<int, std::optional<nanoseconds>> drain(TokenBucket& bucket, int most = 1000) {
  return drainWith([&] { return bucket.take(); }, most);
}

TEST(TokenBucket, StartsFullAndRefillsOneTokenPerInterval) {
  Clock clock;
  TokenBucket bucket(1s, 3, clock.function());
  EXPECT_EQ(drain(bucket), std::make_pair(3, std::optional<nanoseconds>(1s)));
  clock.now += 400ms;
  EXPECT_EQ(bucket.take(), std::optional<nanoseconds>(600ms));
  clock.now += 600ms;
  EXPECT_EQ(drain(bucket), std::make_pair(1, std::optional<nanoseconds>(1s)));
  // A long pause fills the bucket, but no further than the burst.
  clock.now += 1h;
  EXPECT_EQ(drain(bucket), std::make_pair(3, std::optional<nanoseconds>(1s)));
  // Refused takes cost nothing: the next token still comes one interval after the last one taken.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.take());
  clock.now += 1s;
  EXPECT_EQ(bucket.take(), std::nullopt);
}

TEST(TokenBucket, SettingsAtTheEdges) {
  struct Case {
    const char* name;
    nanoseconds interval;
    std::uint64_t burst;
    int taken;
    std::optional<nanoseconds> wait;
  };
  const std::vector<Case> cases = {
      {"a burst of one", 100ms, 1, 1, 100ms},
      {"a nanosecond", 1ns, 5, 5, 1ns},
      {"a year's interval", 8760h, 2, 2, 8760h},
      // Burst times interval beyond 64 bits of nanoseconds: the bucket holds 73 years' worth (2^61 ns),
      // and nothing wraps round.
      {"a huge burst", 1000h, std::uint64_t(1) << 62, 640, 1000h},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Clock clock;
    TokenBucket bucket(test.interval, test.burst, clock.function());
    const auto [taken, wait] = drain(bucket);
    EXPECT_EQ(taken, test.taken);
    EXPECT_EQ(wait, test.wait);
  }
}

// Each address has a bucket of its own; an IPv6 client counts by its /64, and an IPv4 client the
// same whether or not it comes mapped into IPv6.
TEST(TokenBuckets, EachClientAddressHasItsOwnBucket) {
  struct Case {
    const char* drained;
    const char* other;
    int otherTakes;  // before its first refusal
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.2", 3},
      {"192.0.2.1", "::ffff:192.0.2.2", 3},
      {"2001:db8:0:1::1", "2001:db8:0:2::1", 3},
      {"192.0.2.1", "::ffff:192.0.2.1", 0},
      {"2001:db8:0:1::1", "2001:db8:0:1:ffff::9", 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.drained) + " then " + test.other);
    Clock clock;
    TokenBuckets buckets(1s, 3, clock.function());
    const auto drained = clientAt(test.drained);
    EXPECT_EQ(drainWith([&] { return buckets.take(drained); }).first, 3);
    const auto other = clientAt(test.other);
    EXPECT_EQ(drainWith([&] { return buckets.take(other); }).first, test.otherTakes);
  }
}

// Only buckets that are not full are kept, and at most the bound of them: past it, the client that
// asked longest ago is forgotten, so a busy client stays limited while a flood of new addresses
// comes and goes.
TEST(TokenBuckets, FullBucketsAreForgottenAndTheTableIsBounded) {
  Clock clock;
  TokenBuckets buckets(1s, 2, clock.function(), 3);
  const auto busy = clientAt("192.0.2.1");
  EXPECT_EQ(drainWith([&] { return buckets.take(busy); }).first, 2);
  for (int i = 0; i < 10; ++i) {
    const std::string address = "198.51.100." + std::to_string(i);
    EXPECT_EQ(buckets.take(clientAt(address.c_str())), std::nullopt) << address;
    EXPECT_TRUE(buckets.take(busy)) << "the busy client got a token back after " << address;
    EXPECT_LE(buckets.remembered(), 3u);
  }
  // A client that stops asking is forgotten at the bound: its bucket starts full again.
  const auto quiet = clientAt("192.0.2.9");
  EXPECT_EQ(drainWith([&] { return buckets.take(quiet); }).first, 2);
  for (const char* address : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) buckets.take(clientAt(address));
  EXPECT_EQ(drainWith([&] { return buckets.take(quiet); }).first, 2);
  // Once every bucket is full again, the next take finds them and lets them go.
  clock.now += 1h;
  EXPECT_EQ(buckets.take(busy), std::nullopt);
  EXPECT_EQ(buckets.remembered(), 1u);
}

class RateLimitPolicy : public ::testing::Test {
 protected:
  std::unique_ptr<ReloadableWebConfig> open(const Files& files) {
    auto store = ReloadableWebConfig::open(files.config, clock_.function());
    EXPECT_TRUE(store.ok()) << store.error().message;
    return store.ok() ? std::move(*store) : nullptr;
  }

  // The Retry-After of each response in a row: "" for a request let through.
  static std::vector<std::string> responses(ReloadableWebConfig& store, int count,
                                            const http::ClientAddress& from = client) {
    std::vector<std::string> seen;
    for (int i = 0; i < count; ++i) {
      const auto refusal = store.current()->limitRate(from);
      if (!refusal) {
        seen.emplace_back();
        continue;
      }
      EXPECT_EQ(refusal->status, 429u);
      EXPECT_EQ(refusal->body, "429 Too Many Requests\n");
      std::string retryAfter = "(none)";
      for (const auto& [name, value] : refusal->headers) {
        if (name == "Retry-After") retryAfter = value;
      }
      seen.push_back(retryAfter);
    }
    return seen;
  }

  Clock clock_;
};

TEST_F(RateLimitPolicy, OverTheBurstIsRefusedUntilATokenComes) {
  const Files files("rate_limit:\n  interval: 1m\n  burst: 2\n");
  const auto store = open(files);
  ASSERT_TRUE(store);
  EXPECT_EQ(responses(*store, 4), (std::vector<std::string>{"", "", "60", "60"}));
  clock_.now += 30s;
  EXPECT_EQ(responses(*store, 1), (std::vector<std::string>{"30"}));
  clock_.now += 29s + 1ns;  // a part of a second left: rounded up
  EXPECT_EQ(responses(*store, 1), (std::vector<std::string>{"1"}));
  clock_.now += 1s;
  EXPECT_EQ(responses(*store, 2), (std::vector<std::string>{"", "60"}));
}

TEST_F(RateLimitPolicy, RetryAfterIsWholeSecondsAndAtLeastOne) {
  struct Case {
    const char* interval;
    const char* retryAfter;
  };
  for (const Case& test : {Case{"100ms", "1"}, Case{"1s", "1"}, Case{"1500ms", "2"}, Case{"2h", "7200"}}) {
    SCOPED_TRACE(test.interval);
    const Files files(std::string("rate_limit:\n  interval: ") + test.interval + "\n  burst: 1\n");
    const auto store = open(files);
    ASSERT_TRUE(store);
    EXPECT_EQ(responses(*store, 2), (std::vector<std::string>{"", test.retryAfter}));
  }
}

// The bucket goes on through a reload that leaves rate_limit as it was (a renewed certificate, a new
// header), and starts full when the limit changes.
TEST_F(RateLimitPolicy, AReloadKeepsTheBucketUnlessTheLimitChanges) {
  const std::string limit = "rate_limit:\n  interval: 1h\n  burst: 2\n";
  const Files files(limit);
  const auto store = open(files);
  ASSERT_TRUE(store);
  EXPECT_EQ(responses(*store, 3), (std::vector<std::string>{"", "", "3600"}));
  const auto first = store->current();

  files.folder.replace("web.yml", limit + "http_server_config:\n  headers:\n    X-A: b\n");
  clock_.now += 2s;
  store->reloadIfChanged();
  EXPECT_NE(store->current(), first) << "not reloaded";
  EXPECT_EQ(responses(*store, 1), (std::vector<std::string>{"3598"}));

  files.folder.replace("web.yml", "rate_limit:\n  interval: 1h\n  burst: 3\n");
  clock_.now += 2s;
  store->reloadIfChanged();
  EXPECT_EQ(responses(*store, 4), (std::vector<std::string>{"", "", "", "3600"}));

  files.folder.replace("web.yml", "rate_limit:\n  interval: 0s\n  burst: 3\n");
  clock_.now += 2s;
  store->reloadIfChanged();
  EXPECT_EQ(responses(*store, 5), std::vector<std::string>(5, ""));
}

// A client that spends its tokens as fast as it can leaves another address's alone.
TEST_F(RateLimitPolicy, OneClientsFloodLeavesAnothersTokens) {
  const Files files("rate_limit:\n  interval: 100ms\n  burst: 10\n");
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto flood = clientAt("192.0.2.66");
  const auto collector = clientAt("192.0.2.1");
  std::vector<std::string> flooded(10, "");
  flooded.resize(50, "1");
  EXPECT_EQ(responses(*store, 50, flood), flooded);
  EXPECT_EQ(responses(*store, 10, collector), std::vector<std::string>(10, ""));
  clock_.now += 100ms;
  EXPECT_EQ(responses(*store, 2, flood), (std::vector<std::string>{"", "1"}));
  EXPECT_EQ(responses(*store, 1, collector), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace quenlor::web
