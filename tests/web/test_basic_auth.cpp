// Basic authentication against real bcrypt hashes (low cost), with the bcrypt computation
// counted through the gate's seam.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "base/base64.hpp"
#include "support/bcrypt_hash.hpp"
#include "web/basic_auth.hpp"

namespace quenlor::web {
namespace {

using namespace std::chrono_literals;
using quenlor::testing::newBcryptHash;

std::string basic(const std::string& userAndPassword) {
  return encodeBase64(userAndPassword);
}

// Real bcrypt, counted; the settings it was given are kept.
struct CountedBcrypt {
  // Shared pointers, because function() captures a copy of this object: the copy a gate calls and
  // the fixture's own then count into the same places.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> settings = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();

  BcryptFunction function() const {
    return [*this](const std::string& password, const std::string& setting) {
      ++*calls;
      const auto result = bcrypt(password, setting);
      // The hash is computed before the lock is taken, so the lock guards just the list and does
      // not make parallel computations wait for each other.
      std::lock_guard guard(*lock);
      // Kept as the setting plus its outcome, such as "$2b$05$... computed", so a test can read
      // both the cost and whether the library accepted the setting.
      settings->push_back(setting + (result ? " computed" : " failed"));
      return result;
    };
  }
};

// Gives each test a gate with counted bcrypt and a clock that stands still until the test moves
// it. A test that needs other options changes options_ before it builds the gate.
class Gate : public ::testing::Test {
 protected:
  Gate() {
    options_.bcrypt = counted_.function();
    // Reads now_ at each call through this, so adding to now_ moves the time of gates already
    // built.
    options_.now = [this] { return now_; };
    options_.remember = 60s;
  }

  BasicAuthGate gate(std::vector<BasicAuthUser> users) { return BasicAuthGate(std::move(users), options_); }

  static http::Request withAuthorization(const std::string& value) {
    http::Request request;
    request.headers = {{"Authorization", value}};
    return request;
  }

  // Hashed once, on first use, and shared by the tests. It is made by newBcryptHash directly, not
  // through the counted function, so it does not add to the calls.
  static const std::string& aliceHash() {
    static const std::string hash = newBcryptHash("secret", 5).value();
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
      {"scheme run into its value", "Basic" + basic("alice:secret"), false},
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
      {"a tab after the scheme", "Basic\t" + basic("alice:secret"), true},
      {"other user, own password", "Basic " + basic("bob:other"), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const http::Request request =
        test.authorization ? withAuthorization(*test.authorization) : http::Request{};
    const auto refusal = alice.authorize(request);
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
  EXPECT_EQ(open.authorize(http::Request{}), std::nullopt);
  EXPECT_EQ(*counted_.calls, 0);
}

TEST_F(Gate, EachHashPrefixIsChecked) {
  // For passwords of plain ASCII the three prefixes compute the same hash.
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    // Dropping the first four characters takes off the hash's own prefix and leaves its cost, salt
    // and digest, to which the prefix under test is joined.
    const BasicAuthGate alice = gate({{"alice", prefix + aliceHash().substr(4)}});
    EXPECT_TRUE(alice.check("alice", "secret"));
    EXPECT_FALSE(alice.check("alice", "secreT"));
  }
}

// The count is the evidence here: a remembered check gives the same answer as a computed one, so
// only the number of bcrypt calls tells them apart.
TEST_F(Gate, ASuccessfulCheckIsRememberedForAWhile) {
  const BasicAuthGate alice = gate({{"alice", aliceHash()}});
  EXPECT_TRUE(alice.check("alice", "secret"));
  EXPECT_TRUE(alice.check("alice", "secret"));
  EXPECT_EQ(*counted_.calls, 1) << "the second check was computed again";

  // A failure is never remembered, and the remembered success does not stand for another password.
  EXPECT_FALSE(alice.check("alice", "wrong"));
  EXPECT_FALSE(alice.check("alice", "wrong"));
  // One call for the first success and one for each of the two failures.
  EXPECT_EQ(*counted_.calls, 3);

  // One second past the 60 the fixture sets, so the remembered success has run out.
  now_ += 61s;
  EXPECT_TRUE(alice.check("alice", "secret"));
  EXPECT_EQ(*counted_.calls, 4) << "an expired check was not computed again";
}

// Every refusal costs one computation at each of the users' costs, whoever is named, so neither an
// unknown name nor a cheap user's wrong password can be told by the time taken.
TEST_F(Gate, EveryRefusalCostsTheSameWhateverTheUsersCosts) {
  struct Case {
    const char* name;
    std::vector<int> userCosts;  // user0, user1, ... all with the password "pw"
    std::string user;
    std::string password;
    // A multiset, since the order of the computations does not matter but a cost computed twice
    // would.
    std::multiset<std::string> computed;  // the cost of each computation
    bool admitted = false;
  };
  // Costs {6, 4, 5, 4} expect three computations, not four: two users share cost 4, and each
  // distinct cost is paid once. The password with a NUL has an explicit length of 3 for the same
  // reason as above, and must still cost the full set.
  const std::vector<Case> cases = {
      {"one cost, unknown user", {5, 5}, "mallory", "pw", {"05"}},
      {"one cost, wrong password", {5, 5}, "user1", "nope", {"05"}},
      {"two costs, unknown user", {4, 6}, "mallory", "pw", {"04", "06"}},
      {"two costs, the cheap user's wrong password", {4, 6}, "user0", "nope", {"04", "06"}},
      {"two costs, the dear user's wrong password", {4, 6}, "user1", "nope", {"04", "06"}},
      {"two costs, a NUL in the cheap user's password",
       {4, 6},
       "user0",
       std::string("pw\0", 3),
       {"04", "06"}},
      {"three costs, unknown user", {6, 4, 5, 4}, "mallory", "pw", {"04", "05", "06"}},
      {"three costs, the middle user's wrong password", {6, 4, 5, 4}, "user2", "nope", {"04", "05", "06"}},
      {"three costs, the cheap user's wrong password", {6, 4, 5, 4}, "user3", "nope", {"04", "05", "06"}},
      // A success is not padded: the one who sent it knows the password already.
      {"two costs, the cheap user's right password", {4, 6}, "user0", "pw", {"04"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BasicAuthUser> users;
    // The name comes from the list's size before the push, so the first cost belongs to user0, the
    // next to user1.
    for (const int cost : c.userCosts)
      users.push_back({"user" + std::to_string(users.size()), *newBcryptHash("pw", cost)});
    const BasicAuthGate gated = gate(users);
    // The fixture's list runs on through all the cases, so it is emptied to hold just the
    // computations of the check that follows.
    counted_.settings->clear();
    EXPECT_EQ(gated.check(c.user, c.password), c.admitted);
    std::multiset<std::string> computed;
    for (const std::string& setting : *counted_.settings) {
      // In a setting such as "$2b$05$...", characters 4 and 5 are the two-digit cost, here "05".
      computed.insert(setting.substr(4, 2));
      // A setting the library really computes, so the time is spent.
      EXPECT_TRUE(setting.ends_with(" computed")) << setting;
    }
    EXPECT_EQ(computed, c.computed);
  }
}

// What the server runs off its event loop: only a check that will compute a hash.
TEST_F(Gate, OnlyAnUnrememberedCredentialIsSlow) {
  const BasicAuthGate alice = gate({{"alice", aliceHash()}});
  const BasicAuthGate open = gate({});
  const http::Request right = withAuthorization("Basic " + basic("alice:secret"));
  const http::Request wrong = withAuthorization("Basic " + basic("alice:wrong"));
  const http::Request unknown = withAuthorization("Basic " + basic("mallory:secret"));
  EXPECT_FALSE(alice.slowToAuthorize(http::Request{})) << "no credentials";
  EXPECT_FALSE(alice.slowToAuthorize(withAuthorization("Basic %%%"))) << "unparseable";
  EXPECT_FALSE(alice.slowToAuthorize(withAuthorization("Bearer x"))) << "another scheme";
  EXPECT_FALSE(alice.slowToAuthorize(withAuthorization("Basic " + basic("alicesecret")))) << "no colon";
  EXPECT_FALSE(open.slowToAuthorize(right)) << "no users";
  EXPECT_TRUE(alice.slowToAuthorize(right)) << "not yet remembered";
  EXPECT_TRUE(alice.slowToAuthorize(wrong));
  EXPECT_TRUE(alice.slowToAuthorize(unknown));
  EXPECT_EQ(*counted_.calls, 0) << "asking computed a hash";

  EXPECT_EQ(alice.authorize(right), std::nullopt);
  EXPECT_NE(alice.authorize(wrong), std::nullopt);
  EXPECT_FALSE(alice.slowToAuthorize(right)) << "remembered";
  EXPECT_TRUE(alice.slowToAuthorize(wrong)) << "a wrong password was remembered";
  EXPECT_TRUE(alice.slowToAuthorize(unknown));
}

TEST_F(Gate, ByDefaultAMatchIsRememberedUntilTheUsersChange) {
  options_.remember = untilUsersChange;
  const std::string bobHash = *newBcryptHash("other", 4);
  const BasicAuthGate first = gate({{"alice", aliceHash()}, {"bob", bobHash}});
  EXPECT_TRUE(first.check("alice", "secret"));
  now_ += std::chrono::hours(24 * 365);
  EXPECT_TRUE(first.check("alice", "secret"));
  EXPECT_EQ(*counted_.calls, 1) << "a match was forgotten with time";

  // The same users, in another order: the memory is handed on.
  const BasicAuthGate same({{"bob", bobHash}, {"alice", aliceHash()}}, options_, &first);
  EXPECT_TRUE(same.check("alice", "secret"));
  EXPECT_EQ(*counted_.calls, 1);

  // Other users, another hash for alice, or one user fewer: a new, empty memory.
  const std::vector<std::vector<BasicAuthUser>> others = {
      {{"alice", aliceHash()}, {"bob", bobHash}, {"carol", bobHash}},
      {{"alice", aliceHash()}},
      {{"alice", *newBcryptHash("secret", 4)}, {"bob", bobHash}},
  };
  for (const auto& users : others) {
    const int before = *counted_.calls;
    const BasicAuthGate other(users, options_, &first);
    EXPECT_TRUE(other.check("alice", "secret"));
    EXPECT_EQ(*counted_.calls, before + 1) << "a new set of users inherited the memory";
  }
  EXPECT_TRUE(first.check("alice", "secret"));
  EXPECT_FALSE(first.check("alice", "wrong"));
  EXPECT_FALSE(first.check("alice", "wrong"));
  // Two computations per refusal: alice's cost 5 and bob's cost 4.
  EXPECT_EQ(*counted_.calls, 8) << "a wrong password was remembered";
}

// Works only through the number of calls: a remembered check leaves it alone, a dropped one raises
// it by one.
TEST_F(Gate, RememberedChecksAreBoundedAndTheLeastRecentlyUsedGoes) {
  std::vector<BasicAuthUser> users;
  // One cheap hash serves all the users, so what tells the remembered checks apart is the user's
  // name.
  const std::string hash = *newBcryptHash("pw", 4);
  for (int i = 0; i < 100; ++i) users.push_back({"user" + std::to_string(i), hash});
  const BasicAuthGate many = gate(users);
  for (int i = 0; i < 100; ++i) {
    // Gives each check its own time, so the order of last use is clear. The 100 ms in all stay
    // well within the 60 s, so none runs out by age.
    now_ += 1ms;
    EXPECT_TRUE(many.check("user" + std::to_string(i), "pw"));
  }
  EXPECT_EQ(*counted_.calls, 100);
  EXPECT_TRUE(many.check("user99", "pw"));
  EXPECT_EQ(*counted_.calls, 100) << "the newest was not remembered";
  // After 100 checks the 64 held are user36 to user99. user0 was dropped long ago, is computed
  // again and pushes out user36.
  EXPECT_TRUE(many.check("user0", "pw"));
  EXPECT_EQ(*counted_.calls, 101) << "more checks are remembered than the bound";

  // user37 is now the oldest of the 64 held, but used again: user38 goes in its place.
  EXPECT_TRUE(many.check("user37", "pw"));
  EXPECT_EQ(*counted_.calls, 101);
  // Computed again, and the new entry needs room: this is the step that drops user38 and not
  // user37.
  EXPECT_TRUE(many.check("user1", "pw"));
  EXPECT_EQ(*counted_.calls, 102);
  EXPECT_TRUE(many.check("user37", "pw"));
  EXPECT_EQ(*counted_.calls, 102) << "a credential in use was dropped";
  EXPECT_TRUE(many.check("user38", "pw"));
  EXPECT_EQ(*counted_.calls, 103);
}

// What the crypt library refuses is an error that says so, and shows neither password nor setting.
TEST(Bcrypt, WhatTheCryptLibraryRefusesIsAnError) {
  // 22 characters, the length of salt a bcrypt setting has after its cost, so the first two rows
  // are wrong in their cost alone.
  const std::string salt = "abcdefghijklmnopqrstuv";
  struct Case {
    const char* name;
    Expected<std::string> hash;
    // The start the error must have; empty stands for the common text of bcrypt itself, filled in
    // below.
    std::string message;
  };
  const Case cases[] = {
      {"cost below 4", bcrypt("s3cret", "$2b$03$" + salt), ""},
      {"cost above 31", bcrypt("s3cret", "$2b$32$" + salt), ""},
      {"unknown method", bcrypt("s3cret", "$9$" + salt), ""},
      {"new hash of cost 3", newBcryptHash("s3cret", 3), "bcrypt salt of cost 3: "},
      {"new hash of cost 32", newBcryptHash("s3cret", 32), "bcrypt salt of cost 32: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hash is read for the message only if the assertion fails, which is when there is one.
    ASSERT_FALSE(c.hash.ok()) << *c.hash;
    EXPECT_EQ(c.hash.error().kind, ErrorKind::config);
    const std::string prefix =
        c.message.empty() ? "bcrypt: the crypt library refused the hash's setting: " : c.message;
    EXPECT_TRUE(c.hash.error().message.starts_with(prefix)) << c.hash.error().message;
    // Longer than the prefix means that a reason follows it.
    EXPECT_GT(c.hash.error().message.size(), prefix.size()) << "no reason given";
    EXPECT_EQ(c.hash.error().message.find("s3cret"), std::string::npos);
    EXPECT_EQ(c.hash.error().message.find(salt), std::string::npos);
  }
  // And what it takes gives the hash back for the right password only.
  const auto made = newBcryptHash("s3cret", 4);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(bcryptCost(*made), 4);
  // A whole hash serves as the setting: its cost and salt are read from the front, so the right
  // password gives back the very same string.
  EXPECT_EQ(bcrypt("s3cret", *made).value(), *made);
  EXPECT_NE(bcrypt("s3cre", *made).value(), *made);
}

// The hash an unknown user is checked against, and the service's measure of a check's time: every
// password is computed under it in full, and none matches.
TEST(Bcrypt, AThrowawayHashIsComputedInFullAndMatchesNothing) {
  for (const int cost : {4, 5}) {
    SCOPED_TRACE(cost);
    const std::string hash = throwawayHash(cost);
    EXPECT_EQ(bcryptCost(hash), cost);
    for (const char* password : {"", "secret"}) {
      const auto computed = bcrypt(password, hash);
      ASSERT_TRUE(computed.ok()) << computed.error().message;
      EXPECT_TRUE(computed->starts_with(hash.substr(0, 29))) << *computed;
      EXPECT_NE(*computed, hash);
    }
  }
  EXPECT_TRUE(throwawayHash(16).starts_with("$2b$16$")) << throwawayHash(16);
}

}  // namespace
}  // namespace quenlor::web
