// Basic authentication against real bcrypt hashes (low cost), with the bcrypt computation
// counted through the gate's seam.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "broker/base64.hpp"
#include "web/basic_auth.hpp"

namespace quenlor::web {
namespace {

using namespace std::chrono_literals;

std::string basic(const std::string& userAndPassword) {
  return broker::encodeBase64(userAndPassword);
}

// Real bcrypt, counted; the settings it was given are kept.
struct CountedBcrypt {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> settings = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();

  BcryptFunction function() const {
    return [*this](const std::string& password, const std::string& setting) {
      ++*calls;
      const auto result = bcrypt(password, setting);
      std::lock_guard guard(*lock);
      settings->push_back(setting + (result ? " computed" : " failed"));
      return result;
    };
  }
};

class Gate : public ::testing::Test {
 protected:
  Gate() {
    options_.bcrypt = counted_.function();
    options_.now = [this] { return now_; };
    options_.remember = 60s;
  }

  BasicAuthGate gate(std::vector<BasicAuthUser> users) { return BasicAuthGate(std::move(users), options_); }

  static http::Request withAuthorization(const std::string& value) {
    http::Request request;
    request.headers = {{"Authorization", value}};
    return request;
  }

  static const std::string& aliceHash() {
    static const std::string hash = newBcryptHash("secret", 5).value_or("");
    return hash;
  }

  CountedBcrypt counted_;
  BasicAuthOptions options_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(Gate, AdmitsOnlyTheRightCredentials) {
  const BasicAuthGate alice = gate({{"alice", aliceHash()}, {"bob", *newBcryptHash("other", 4)}});
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"no header", std::nullopt, false},
      {"empty header", "", false},
      {"another scheme", "Bearer YWxpY2U6c2VjcmV0", false},
      {"scheme alone", "Basic", false},
      {"not base64", "Basic YWxpY2U6c2VjcmV0!", false},
      {"base64 without its padding", "Basic YWxpY2U6c2VjcmV0MQ", false},
      {"no colon", "Basic " + basic("alicesecret"), false},
      {"wrong user", "Basic " + basic("mallory:secret"), false},
      {"another user's password", "Basic " + basic("bob:secret"), false},
      {"wrong password", "Basic " + basic("alice:Secret"), false},
      {"password with a NUL after the right one", "Basic " + basic(std::string("alice:secret\0x", 14)),
       false},
      {"empty password", "Basic " + basic("alice:"), false},
      {"right password", "Basic " + basic("alice:secret"), true},
      {"scheme in any case, extra blanks", "  bAsIc   " + basic("alice:secret") + " ", true},
      {"other user, own password", "Basic " + basic("bob:other"), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const http::Request request =
        test.authorization ? withAuthorization(*test.authorization) : http::Request{};
    const auto refusal = alice.admit(request);
    ASSERT_EQ(!refusal, test.admitted);
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 401u);
    const http::HeaderFields expected = {
        {"WWW-Authenticate", "Basic realm=\"quenlor-exporter\", charset=\"UTF-8\""},
        {"Content-Type", "text/plain; charset=utf-8"}};
    EXPECT_EQ(refusal->headers, expected);
    EXPECT_EQ(refusal->body, "Unauthorized\n");
  }
}

TEST_F(Gate, WithoutUsersEveryRequestIsAdmitted) {
  const BasicAuthGate open = gate({});
  EXPECT_FALSE(open.enabled());
  EXPECT_EQ(open.admit(http::Request{}), std::nullopt);
  EXPECT_EQ(*counted_.calls, 0);
}

TEST_F(Gate, EachHashPrefixIsChecked) {
  // For passwords of plain ASCII the three prefixes compute the same hash.
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    const BasicAuthGate alice = gate({{"alice", prefix + aliceHash().substr(4)}});
    EXPECT_TRUE(alice.check("alice", "secret"));
    EXPECT_FALSE(alice.check("alice", "secreT"));
  }
}

TEST_F(Gate, ASuccessfulCheckIsRememberedForAWhile) {
  const BasicAuthGate alice = gate({{"alice", aliceHash()}});
  EXPECT_TRUE(alice.check("alice", "secret"));
  EXPECT_TRUE(alice.check("alice", "secret"));
  EXPECT_EQ(*counted_.calls, 1) << "the second check was computed again";

  // A failure is never remembered, and the remembered success does not stand for another password.
  EXPECT_FALSE(alice.check("alice", "wrong"));
  EXPECT_FALSE(alice.check("alice", "wrong"));
  EXPECT_EQ(*counted_.calls, 3);

  now_ += 61s;
  EXPECT_TRUE(alice.check("alice", "secret"));
  EXPECT_EQ(*counted_.calls, 4) << "an expired check was not computed again";
}

TEST_F(Gate, AnUnknownUserCostsOneComputationAtTheUsersCost) {
  const BasicAuthGate gated = gate({{"alice", aliceHash()}, {"bob", *newBcryptHash("x", 4)}});
  EXPECT_FALSE(gated.check("mallory", "secret"));
  EXPECT_FALSE(gated.check("mallory", "secret"));
  ASSERT_EQ(*counted_.calls, 2);
  // The highest cost of the listed users (alice's 05), and a setting the library really computes.
  for (const std::string& setting : *counted_.settings) {
    EXPECT_EQ(setting.substr(0, 7), "$2b$05$");
    EXPECT_TRUE(setting.ends_with(" computed")) << setting;
  }
}

TEST_F(Gate, RememberedChecksAreBoundedAndTheOldestGoes) {
  std::vector<BasicAuthUser> users;
  const std::string hash = *newBcryptHash("pw", 4);
  for (int i = 0; i < 100; ++i) users.push_back({"user" + std::to_string(i), hash});
  const BasicAuthGate many = gate(users);
  for (int i = 0; i < 100; ++i) {
    now_ += 1ms;
    EXPECT_TRUE(many.check("user" + std::to_string(i), "pw"));
  }
  EXPECT_EQ(*counted_.calls, 100);
  EXPECT_TRUE(many.check("user99", "pw"));
  EXPECT_EQ(*counted_.calls, 100) << "the newest was not remembered";
  EXPECT_TRUE(many.check("user0", "pw"));
  EXPECT_EQ(*counted_.calls, 101) << "more checks are remembered than the bound";
}

}  // namespace
}  // namespace quenlor::web
