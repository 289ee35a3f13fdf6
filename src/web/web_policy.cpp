/*
 * Turns a configuration file into the policy a listener applies, and limits requests by that
 * policy's token buckets. Loading runs in one direction: read, parse, build the TLS context if
 * asked for, collect warnings, then construct the policy. The first step that fails ends the load
 * with its error, and the files read so far stay in the result. A previous policy can hand its
 * buckets on, so a reload need not reset the limit.
 */
#include "web/web_policy.hpp"

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>

#include "base/control_bytes.hpp"
#include "web/tls_context.hpp"

namespace quenlor::web {

namespace {

// A message stays on one line whatever the paths and keys it quotes hold.
Error configError(const std::string& path, const Error& cause) {
  return Error{ErrorKind::config, escapeControlBytes("web config " + path + ": " + cause.message)};
}

// Users of different bcrypt costs make every refusal cost a check at each cost (so who exists
// cannot be told by time): worth the operator's knowing.
std::optional<std::string> costWarning(const std::string& path, const std::vector<BasicAuthUser>& users) {
  std::optional<int> lowest, highest;
  for (const BasicAuthUser& user : users) {
    // A hash whose cost cannot be read counts as 4. The first user sets both bounds: costs 12, 10
    // and 12 end as 10 to 12 and warn, while an empty list leaves both unset, hence equal, and
    // does not.
    const int cost = bcryptCost(user.hash).value_or(4);
    lowest = std::min(lowest.value_or(cost), cost);
    highest = std::max(highest.value_or(cost), cost);
  }
  if (lowest == highest) return std::nullopt;
  return escapeControlBytes("web config " + path + ": basic_auth_users: the bcrypt costs differ (" +
                            std::to_string(*lowest) + " to " + std::to_string(*highest) +
                            "): every refused sign-in costs a check at each cost; give all users one cost");
}

}  // namespace

WebPolicy::WebPolicy(std::shared_ptr<boost::asio::ssl::context> tls, std::vector<BasicAuthUser> users,
                     http::HeaderFields headers, std::optional<RateLimit> rateLimit, BasicAuthOptions options,
                     const WebPolicy* previous, SteadyClock now)
    : tls_(std::move(tls)),
      gate_(std::move(users), std::move(options), previous != nullptr ? &previous->gate_ : nullptr),
      headers_(std::move(headers)),
      rateLimit_(rateLimit) {
  if (!rateLimit_) return;
  // Both policies then draw on the same buckets, not copies, and `now` goes unused because the
  // kept buckets were made with their own clock. A change to either the interval or the burst
  // starts new ones.
  if (previous != nullptr && previous->rateLimit_ == rateLimit_) {
    buckets_ = previous->buckets_;
  } else {
    buckets_ = std::make_shared<TokenBuckets>(rateLimit_->interval, rateLimit_->burst, std::move(now));
  }
}

std::optional<http::Refusal> WebPolicy::limitRate(const http::ClientAddress& client) const {
  if (!buckets_) return std::nullopt;
  // An empty result lets the request through; otherwise it is the time to wait. A wait of 1.2 s is
  // sent as 2, and one of zero as 1.
  const auto wait = buckets_->take(client);
  if (!wait) return std::nullopt;
  // Whole seconds, rounded up: a client that waits that long finds a token.
  const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*wait).count());
  return http::Refusal{
      429,
      {{"Retry-After", std::to_string(seconds)}, {"Content-Type", "text/plain; charset=utf-8"}},
      "429 Too Many Requests\n"};
}

LoadedWebPolicy loadWebPolicy(const std::string& path, const WebPolicy* previous, SteadyClock now) {
  // The empty error is a placeholder that every return below replaces.
  LoadedWebPolicy loaded{Error{ErrorKind::config, ""}, {}, {}};
  auto text = loaded.files.read(path);
  if (!text) {
    loaded.policy = configError(path, text.error());
    return loaded;
  }
  auto config = parseWebConfig(*text, path);
  if (!config) {
    loaded.policy = configError(path, config.error());
    return loaded;
  }
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (config->tls) {
    auto context = makeTlsContext(*config->tls, loaded.files);
    if (!context) {
      loaded.policy = configError(path, context.error());
      return loaded;
    }
    tls = std::move(*context);
  }
  // Must come before the users are moved into the policy, or there would be no hashes left to
  // compare.
  if (auto warning = costWarning(path, config->users)) loaded.warnings.push_back(std::move(*warning));
  loaded.policy = std::shared_ptr<const WebPolicy>(
      std::make_shared<WebPolicy>(std::move(tls), std::move(config->users), std::move(config->headers),
                                  config->rateLimit, BasicAuthOptions{}, previous, std::move(now)));
  return loaded;
}

}  // namespace quenlor::web
