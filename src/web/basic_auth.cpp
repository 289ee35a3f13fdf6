#include "web/basic_auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <memory>

namespace quenlor::web {

namespace {

constexpr std::string_view kRealm = "quenlor-exporter";

// The salt and checksum of a throwaway hash; under any cost it matches no password anyone sends.
constexpr std::string_view kUnknownUserTail = "g/KlNpAwauoCaZ8ABlhHauHCoi/dkC6FTTaezT1qSo3N1..u97Zy2";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, as clients send credentials; none when it is not that.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | unsigned(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += char((bits >> count) & 0xff);
    }
  }
  // Leftover bits must be zero, or two texts would give the same bytes.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return bytes;
}

struct Credentials {
  std::string user;
  std::string password;
  ~Credentials() { OPENSSL_cleanse(password.data(), password.size()); }
};

// "Basic <base64 of user:password>", the scheme in any letter case.
std::optional<Credentials> credentialsOf(std::string_view header) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!header.empty() && blank(header.front())) header.remove_prefix(1);
  while (!header.empty() && blank(header.back())) header.remove_suffix(1);
  constexpr std::string_view scheme = "basic";
  if (header.size() <= scheme.size() || ::strncasecmp(header.data(), scheme.data(), scheme.size()) != 0 ||
      !blank(header[scheme.size()])) {
    return std::nullopt;
  }
  header.remove_prefix(scheme.size());
  while (!header.empty() && blank(header.front())) header.remove_prefix(1);
  auto decoded = decodeBase64(header);
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  std::optional<Credentials> credentials;
  if (colon != std::string::npos)
    credentials = Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return credentials;
}

}  // namespace

std::optional<std::string> bcrypt(const std::string& password, const std::string& setting) {
  // crypt_rn keeps its whole state in this (32 KiB) block, so threads never share one.
  auto scratch = std::make_unique<crypt_data>();
  const char* hash = ::crypt_rn(password.c_str(), setting.c_str(), scratch.get(), int(sizeof(crypt_data)));
  std::optional<std::string> result;
  // Failure is a null or a text starting with '*', depending on the library's build.
  if (hash != nullptr && hash[0] != '*') result = std::string(hash);
  OPENSSL_cleanse(scratch.get(), sizeof(crypt_data));
  return result;
}

std::optional<std::string> newBcryptHash(const std::string& password, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) ==
      nullptr) {
    return std::nullopt;
  }
  return bcrypt(password, setting);
}

BasicAuthGate::BasicAuthGate(std::vector<BasicAuthUser> users, BasicAuthOptions options)
    : options_(std::move(options)) {
  int highestCost = 4;
  for (BasicAuthUser& user : users) {
    highestCost = std::max(highestCost, bcryptCost(user.hash).value_or(4));
    users_.insert_or_assign(std::move(user.name), std::move(user.hash));
  }
  const char costDigits[] = {char('0' + highestCost / 10), char('0' + highestCost % 10), '\0'};
  unknownUserHash_ = std::string("$2b$") + costDigits + "$" + std::string(kUnknownUserTail);
  // A fresh key per gate: a digest seen in memory cannot be tried against guessed passwords
  // without it. Should the generator fail, the key stays zero and the digests are plain SHA-256.
  (void)RAND_bytes(digestKey_.data(), int(digestKey_.size()));
  sha256_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  refusal_.status = 401;
  refusal_.headers = {{"WWW-Authenticate", "Basic realm=\"" + std::string(kRealm) + "\", charset=\"UTF-8\""},
                      {"Content-Type", "text/plain; charset=utf-8"}};
  refusal_.body = "Unauthorized\n";
}

std::optional<http::Refusal> BasicAuthGate::admit(const http::Request& request) const {
  if (users_.empty()) return std::nullopt;
  const std::optional<Credentials> credentials = credentialsOf(request.header("Authorization"));
  if (credentials && check(credentials->user, credentials->password)) return std::nullopt;
  return refusal_;
}

bool BasicAuthGate::check(std::string_view user, std::string_view password) const {
  const auto found = users_.find(user);
  // A password with a NUL would be cut short by crypt: it never matches, at the same cost.
  const bool known = found != users_.end() && password.find('\0') == std::string_view::npos;
  const std::string& hash = known ? found->second : unknownUserHash_;
  const Digest digest = digestOf(user, hash, password);
  const auto now = options_.now();
  if (remembered(digest, now) && known) return true;

  std::string text(password);
  const std::optional<std::string> computed = options_.bcrypt(text, hash);
  OPENSSL_cleanse(text.data(), text.size());
  const bool match = known && computed && computed->size() == hash.size() &&
                     CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
  if (match) remember(digest, now);
  return match;
}

BasicAuthGate::Digest BasicAuthGate::digestOf(std::string_view user, std::string_view hash,
                                              std::string_view password) const {
  // Lengths first, so no two (user, hash, password) triples share an input.
  std::string input(digestKey_.begin(), digestKey_.end());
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
  std::lock_guard guard(lock_);
  for (const Remembered& slot : remembered_) {
    const bool same = CRYPTO_memcmp(slot.digest.data(), digest.data(), digest.size()) == 0;
    found = found | (same & (slot.until > now));
  }
  return found;
}

void BasicAuthGate::remember(const Digest& digest, std::chrono::steady_clock::time_point now) const {
  std::lock_guard guard(lock_);
  // The digest's own slot when another thread has just remembered it, else the slot that expires
  // first (any empty or expired one).
  Remembered* slot = &remembered_.front();
  for (Remembered& candidate : remembered_) {
    if (candidate.digest == digest) {
      slot = &candidate;
      break;
    }
    if (candidate.until < slot->until) slot = &candidate;
  }
  *slot = Remembered{digest, now + options_.remember};
}

}  // namespace quenlor::web
