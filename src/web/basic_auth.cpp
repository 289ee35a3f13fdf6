#include "web/basic_auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "base/ascii_case.hpp"
#include "base/base64.hpp"
#include "base/system_error_text.hpp"
#include "base/trim_space.hpp"

namespace quenlor::web {

namespace {

constexpr std::string_view realm = "quenlor-exporter";

// The salt and checksum of a throwaway hash; under any cost it matches no password anyone sends.
constexpr std::string_view unknownUserTail = "g/KlNpAwauoCaZ8ABlhHauHCoi/dkC6FTTaezT1qSo3N1..u97Zy2";

struct Credentials {
  std::string user;
  std::string password;
  ~Credentials() { OPENSSL_cleanse(password.data(), password.size()); }
};

// "Basic <base64 of user:password>", the scheme in any letter case.
std::optional<Credentials> credentialsOf(std::string_view header) {
  header = trimBlanks(header);
  constexpr std::string_view scheme = "basic";
  if (!startsWithNoCase(header, scheme)) return std::nullopt;
  const std::string_view rest = header.substr(scheme.size());
  // The scheme ends at a blank: "Basicx" is another scheme.
  if (rest.empty() || !isBlank(rest.front())) return std::nullopt;
  auto decoded = decodeBase64(trimBlanks(rest));
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  std::optional<Credentials> credentials;
  if (colon != std::string::npos)
    credentials = Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return credentials;
}

}  // namespace

Expected<std::string> bcrypt(const std::string& password, const std::string& setting) {
  // crypt_rn keeps its whole state in this (32 KiB) block, so threads never share one; it holds the
  // password's traces, so it is wiped before it goes.
  struct Wiped {
    void operator()(crypt_data* data) const {
      OPENSSL_cleanse(data, sizeof *data);
      delete data;
    }
  };
  const std::unique_ptr<crypt_data, Wiped> scratch(new crypt_data());
  const char* hash = ::crypt_rn(password.c_str(), setting.c_str(), scratch.get(), int(sizeof(crypt_data)));
  // Failure is a null, errno saying why, or a text starting with '*', depending on the library's build.
  if (hash == nullptr || hash[0] == '*') {
    return Error{ErrorKind::config, "bcrypt: the crypt library refused the hash's setting: " +
                                        systemErrorText(hash == nullptr ? errno : EINVAL)};
  }
  return std::string(hash);
}

std::string throwawayHash(int cost) {
  const char costDigits[] = {char('0' + cost / 10), char('0' + cost % 10), '\0'};
  return std::string("$2b$") + costDigits + "$" + std::string(unknownUserTail);
}

BasicAuthGate::BasicAuthGate(std::vector<BasicAuthUser> users, BasicAuthOptions options,
                             const BasicAuthGate* previous)
    : options_(std::move(options)) {
  std::set<int> costs;
  for (BasicAuthUser& user : users) {
    costs.insert(bcryptCost(user.hash).value_or(4));
    users_.insert_or_assign(std::move(user.name), std::move(user.hash));
  }
  const int highestCost = costs.empty() ? 4 : *costs.rbegin();
  unknownUserHash_ = throwawayHash(highestCost);
  for (const int cost : costs) {
    if (cost != highestCost) paddingHashes_.emplace(cost, throwawayHash(cost));
  }
  if (previous != nullptr && previous->memory_ && previous->users_ == users_) {
    memory_ = previous->memory_;
  } else {
    memory_ = std::make_shared<Memory>();
    // A fresh key per set of users: a digest seen in memory cannot be tried against guessed
    // passwords without it. Should the generator fail, the key stays zero and the digests are
    // plain SHA-256.
    (void)RAND_bytes(memory_->digestKey.data(), int(memory_->digestKey.size()));
  }
  sha256_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  refusal_.status = 401;
  refusal_.headers = {{"WWW-Authenticate", "Basic realm=\"" + std::string(realm) + "\", charset=\"UTF-8\""},
                      {"Content-Type", "text/plain; charset=utf-8"}};
  refusal_.body = "Unauthorized\n";
}

std::optional<http::Refusal> BasicAuthGate::authorize(const http::Request& request) const {
  if (users_.empty()) return std::nullopt;
  const std::optional<Credentials> credentials = credentialsOf(request.header("Authorization"));
  if (credentials && check(credentials->user, credentials->password)) return std::nullopt;
  return refusal_;
}

bool BasicAuthGate::slowToAuthorize(const http::Request& request) const {
  if (users_.empty()) return false;
  const std::optional<Credentials> credentials = credentialsOf(request.header("Authorization"));
  if (!credentials) return false;
  const auto [hash, known] = hashFor(credentials->user, credentials->password);
  return !(known && remembered(digestOf(credentials->user, *hash, credentials->password), options_.now()));
}

std::pair<const std::string*, bool> BasicAuthGate::hashFor(std::string_view user,
                                                           std::string_view password) const {
  const auto found = users_.find(user);
  // A password with a NUL would be cut short by crypt: it never matches, at the same cost.
  const bool known = found != users_.end() && password.find('\0') == std::string_view::npos;
  return {known ? &found->second : &unknownUserHash_, known};
}

bool BasicAuthGate::check(std::string_view user, std::string_view password) const {
  const auto [hash, known] = hashFor(user, password);
  const Digest digest = digestOf(user, *hash, password);
  const auto now = options_.now();
  if (remembered(digest, now) && known) return true;

  std::string text(password);
  const Expected<std::string> computed = options_.bcrypt(text, *hash);
  const bool match = known && computed && computed->size() == hash->size() &&
                     CRYPTO_memcmp(computed->data(), hash->data(), hash->size()) == 0;
  if (match) {
    remember(digest, now);
  } else {
    // A refusal costs one computation at each of the users' costs, whichever was computed above:
    // the unknown user's hash has the highest cost, so an unknown name and a cheap user's wrong
    // password take the same time.
    const std::optional<int> computedCost = bcryptCost(*hash);
    for (const auto& [cost, padding] : paddingHashes_) {
      if (cost != computedCost) (void)options_.bcrypt(text, padding);
    }
    if (known && computedCost != bcryptCost(unknownUserHash_)) (void)options_.bcrypt(text, unknownUserHash_);
  }
  OPENSSL_cleanse(text.data(), text.size());
  return match;
}

BasicAuthGate::Digest BasicAuthGate::digestOf(std::string_view user, std::string_view hash,
                                              std::string_view password) const {
  // Lengths first, so no two (user, hash, password) triples share an input.
  std::string input(memory_->digestKey.begin(), memory_->digestKey.end());
  for (const std::string_view part : {user, hash}) {
    const std::size_t length = part.size();
    input.append(reinterpret_cast<const char*>(&length), sizeof length);
    input += part;
  }
  input += password;
  Digest digest{};
  unsigned size = 0;
  (void)EVP_Digest(input.data(), input.size(), digest.data(), &size, sha256_ ? sha256_.get() : EVP_sha256(),
                   nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  return digest;
}

bool BasicAuthGate::remembered(const Digest& digest, std::chrono::steady_clock::time_point now) const {
  // Every slot is compared, in constant time, so the time taken does not tell where a match is.
  bool found = false;
  std::lock_guard guard(memory_->lock);
  const std::uint64_t use = ++memory_->uses;
  for (Remembered& slot : memory_->slots) {
    const bool same = CRYPTO_memcmp(slot.digest.data(), digest.data(), digest.size()) == 0;
    const bool hit = same & (slot.until > now);
    slot.lastUse = hit ? use : slot.lastUse;
    found = found | hit;
  }
  return found;
}

void BasicAuthGate::remember(const Digest& digest, std::chrono::steady_clock::time_point now) const {
  const auto until = options_.remember == untilUsersChange ? std::chrono::steady_clock::time_point::max()
                                                           : now + options_.remember;
  std::lock_guard guard(memory_->lock);
  // The digest's own slot when another thread has just remembered it, else an empty or expired
  // slot, else the one used longest ago.
  Remembered* slot = &memory_->slots.front();
  for (Remembered& candidate : memory_->slots) {
    if (candidate.digest == digest) {
      slot = &candidate;
      break;
    }
    const bool candidateFree = candidate.until <= now;
    const bool slotFree = slot->until <= now;
    if ((candidateFree && !slotFree) || (candidateFree == slotFree && candidate.lastUse < slot->lastUse))
      slot = &candidate;
  }
  *slot = Remembered{digest, until, ++memory_->uses};
}

}  // namespace quenlor::web
