#pragma once
// Basic authentication against bcrypt hashes. A check that succeeded is remembered until the users
// change (bcrypt is made to be slow, and a collector asks every few seconds; it must not wait behind
// a flood of wrong passwords), keyed by a keyed SHA-256 digest so no password is kept in the clear.

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/listener_policy.hpp"
#include "web/steady_clock.hpp"
#include "web/web_config.hpp"

namespace quenlor::web {

// bcrypt of a password under a hash's setting (prefix, cost and salt): the hash it gives, or why the
// system's crypt library, which computes it, refused (kind config). The message names neither the
// password nor the setting.
Expected<std::string> bcrypt(const std::string& password, const std::string& setting);

// A $2b$ hash of a cost (4 to 31) that no password matches: a check against it costs a full
// computation at that cost.
std::string throwawayHash(int cost);

using BcryptFunction =
    std::function<Expected<std::string>(const std::string& password, const std::string& setting)>;

// A matched credential is kept for as long as the gate, or a later gate with the same users, lives.
inline constexpr std::chrono::steady_clock::duration untilUsersChange =
    std::chrono::steady_clock::duration::max();

struct BasicAuthOptions {
  BcryptFunction bcrypt = web::bcrypt;  // a seam, so tests can count the computations
  SteadyClock now = std::chrono::steady_clock::now;
  std::chrono::steady_clock::duration remember = untilUsersChange;
};

class BasicAuthGate {
 public:
  // A gate whose users are exactly those of `previous` (names and hashes) keeps its remembered
  // credentials: a new certificate or header does not make every collector sign in again.
  explicit BasicAuthGate(std::vector<BasicAuthUser> users, BasicAuthOptions options = {},
                         const BasicAuthGate* previous = nullptr);

  // Without users every request is authorized.
  bool enabled() const { return !users_.empty(); }

  // Nothing when the request's Authorization header names a listed user and that user's password;
  // else the 401 response that asks for credentials.
  std::optional<http::Refusal> authorize(const http::Request& request) const;

  // Whether authorize() would compute a bcrypt hash: users are listed and the request carries Basic
  // credentials that are not remembered. No or unparseable credentials are refused at once.
  bool slowToAuthorize(const http::Request& request) const;

  // Whether the password is the user's. Every refusal costs one bcrypt computation at each cost the
  // users' hashes have, whoever is named: the time taken does not tell which users exist.
  bool check(std::string_view user, std::string_view password) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Remembered {
    Digest digest{};
    std::chrono::steady_clock::time_point until{};  // the zero time point: an empty slot
    std::uint64_t lastUse = 0;
  };
  static constexpr std::size_t rememberedSlots = 64;
  // Shared with later gates of the same users.
  struct Memory {
    std::array<unsigned char, 32> digestKey{};
    std::mutex lock;  // guards the rest
    std::array<Remembered, rememberedSlots> slots{};
    std::uint64_t uses = 0;
  };

  // The hash a check of `user` computes, and whether the user is listed (else a throwaway hash).
  std::pair<const std::string*, bool> hashFor(std::string_view user, std::string_view password) const;
  Digest digestOf(std::string_view user, std::string_view hash, std::string_view password) const;
  bool remembered(const Digest& digest, std::chrono::steady_clock::time_point now) const;
  void remember(const Digest& digest, std::chrono::steady_clock::time_point now) const;

  std::map<std::string, std::string, std::less<>> users_;
  std::string unknownUserHash_;  // a hash of the users' highest cost that nothing matches
  // One throwaway hash per other cost the users have, computed after a refusal; see check().
  std::map<int, std::string> paddingHashes_;
  // Fetched once: OpenSSL 3 looks the algorithm up on every call that names it by EVP_sha256().
  std::shared_ptr<EVP_MD> sha256_;
  BasicAuthOptions options_;
  http::Refusal refusal_;
  std::shared_ptr<Memory> memory_;
};

}  // namespace quenlor::web
