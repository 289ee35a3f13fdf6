#pragma once
// The listener policy that one web configuration file asks for.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/listener_policy.hpp"
#include "web/basic_auth.hpp"
#include "web/steady_clock.hpp"
#include "web/token_bucket.hpp"
#include "web/watched_file.hpp"
#include "web/web_config.hpp"

namespace quenlor::web {

class WebPolicy final : public http::ListenerPolicy {
 public:
  // With `previous` of the same users, matched credentials stay remembered (see BasicAuthGate);
  // with its rate limit, its buckets go on (a renewed certificate does not refill them). `now` is
  // the rate limit's clock.
  WebPolicy(std::shared_ptr<boost::asio::ssl::context> tls, std::vector<BasicAuthUser> users,
            http::HeaderFields headers, std::optional<RateLimit> rateLimit, BasicAuthOptions options = {},
            const WebPolicy* previous = nullptr, SteadyClock now = std::chrono::steady_clock::now);

  std::shared_ptr<boost::asio::ssl::context> tls() const override { return tls_; }
  // 429 with the whole seconds until the client's next token in Retry-After (at least 1).
  std::optional<http::Refusal> limitRate(const http::ClientAddress& client) const override;
  std::optional<http::Refusal> authorize(const http::Request& request) const override {
    return gate_.authorize(request);
  }
  bool slowToAuthorize(const http::Request& request) const override { return gate_.slowToAuthorize(request); }
  const http::HeaderFields& extraHeaders() const override { return headers_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  BasicAuthGate gate_;
  http::HeaderFields headers_;
  std::optional<RateLimit> rateLimit_;
  std::shared_ptr<TokenBuckets> buckets_;  // null without a rate limit; shared with later policies
};

struct LoadedWebPolicy {
  Expected<std::shared_ptr<const WebPolicy>> policy;
  WatchedFiles files;  // everything read, also when the load failed
  // Lines for the operator about a configuration that loads but may not do what is meant, each
  // naming the file and the field ("web config PATH: basic_auth_users: ...").
  std::vector<std::string> warnings;
};

// Reads the file at `path` and the files it names. The error is one line naming the file, the field
// and the cause: "web config /etc/q/web.yml: tls_server_config.cert_file: open /etc/q/x.pem: ...".
// `previous`, the policy in force, lends its remembered credentials when the users are the same, and
// its rate limit's buckets when the limit is the same. `now` is the rate limit's clock.
LoadedWebPolicy loadWebPolicy(const std::string& path, const WebPolicy* previous = nullptr,
                              SteadyClock now = std::chrono::steady_clock::now);

}  // namespace quenlor::web
