#pragma once
// Basic authentication against bcrypt hashes. A check that succeeded is remembered for a while
// (bcrypt is made to be slow, and a collector asks every few seconds), keyed by a keyed SHA-256
// digest so no password is kept in the clear.

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/listener_policy.hpp"
#include "web/web_config.hpp"

namespace quenlor::web {

// bcrypt of a password under a hash's setting (prefix, cost and salt): the hash it gives, or none
// when the setting is unusable. Done by the system's crypt library.
std::optional<std::string> bcrypt(const std::string& password, const std::string& setting);

// A new $2b$ hash of a password at a cost, with a fresh salt; for tests and benchmarks.
std::optional<std::string> newBcryptHash(const std::string& password, int cost);

using BcryptFunction =
    std::function<std::optional<std::string>(const std::string& password, const std::string& setting)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct BasicAuthOptions {
  BcryptFunction bcrypt = web::bcrypt;  // a seam, so tests can count the computations
  SteadyClock now = std::chrono::steady_clock::now;
  std::chrono::steady_clock::duration remember = std::chrono::minutes(1);
};

class BasicAuthGate {
 public:
  explicit BasicAuthGate(std::vector<BasicAuthUser> users, BasicAuthOptions options = {});

  // Without users every request is admitted.
  bool enabled() const { return !users_.empty(); }

  // Nothing when the request's Authorization header names a listed user and that user's password;
  // else the 401 answer that asks for credentials.
  std::optional<http::Refusal> admit(const http::Request& request) const;

  // Whether the password is the user's. An unknown user costs one bcrypt computation as a known
  // one does, so the time taken does not tell which users exist.
  bool check(std::string_view user, std::string_view password) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Remembered {
    Digest digest{};
    std::chrono::steady_clock::time_point until{};
  };
  static constexpr std::size_t kRemembered = 64;

  Digest digestOf(std::string_view user, std::string_view hash, std::string_view password) const;
  bool remembered(const Digest& digest, std::chrono::steady_clock::time_point now) const;
  void remember(const Digest& digest, std::chrono::steady_clock::time_point now) const;

  std::map<std::string, std::string, std::less<>> users_;
  std::string unknownUserHash_;  // a hash of the users' highest cost that nothing matches
  std::array<unsigned char, 32> digestKey_{};
  // Fetched once: OpenSSL 3 looks the algorithm up on every call that names it by EVP_sha256().
  std::shared_ptr<EVP_MD> sha256_;
  BasicAuthOptions options_;
  http::Refusal refusal_;

  mutable std::mutex lock_;  // guards remembered_
  mutable std::array<Remembered, kRemembered> remembered_{};
};

}  // namespace quenlor::web
