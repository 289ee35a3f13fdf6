// Many connection threads at once: checking credentials against one gate, asking the store for its
// policy while the files it watches change, and taking tokens from one rate limit.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <thread>

#include "base/base64.hpp"
#include "web/basic_auth.hpp"
#include "web/token_bucket.hpp"
#include "web/web_config_store.hpp"
#include "web_fixtures.hpp"

namespace quenlor::web {
namespace {

using namespace std::chrono_literals;
using testing::newBcryptHash;

http::Request withCredentials(const std::string& userAndPassword) {
  http::Request request;
  request.headers = {{"Authorization", "Basic " + encodeBase64(userAndPassword)}};
  return request;
}

TEST(Concurrency, ManyThreadsCheckCredentialsAtOnce) {
  std::atomic<int> computations = 0;
  BasicAuthOptions options;
  options.bcrypt = [&](const std::string& password, const std::string& setting) {
    ++computations;
    return bcrypt(password, setting);
  };
  const BasicAuthGate gate({{"alice", *newBcryptHash("secret", 4)}}, options);
  const http::Request right = withCredentials("alice:secret");
  const http::Request wrong = withCredentials("alice:nope");
  std::atomic<int> mistakes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const bool sendWrong = t % 4 == 0 && i % 10 == 0;  // 10 wrong ones in all
        if (gate.authorize(sendWrong ? wrong : right).has_value() != sendWrong) ++mistakes;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mistakes, 0);
  // Each wrong password is computed; the right one at most once per thread that raced to it.
  EXPECT_GE(computations, 11);
  EXPECT_LE(computations, 10 + 8);
}

TEST(Concurrency, ThreadsAskForThePolicyWhileTheCertificateIsReplaced) {
  const testing::Files files(testing::tlsSection);
  WebConfigStoreOptions options;
  options.checkInterval = 1ms;
  auto opened = WebConfigStore::open(files.config, options);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const std::shared_ptr<WebConfigStore> store = *opened;

  std::atomic<bool> stop = false;
  std::atomic<int> withoutTls = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200'000 && !stop; ++i) {
        if (!store->current()->tls()) ++withoutTls;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    files.folder.replace(
        "server.crt", testing::newCertificate(testing::pki().server.keyPem, "round" + std::to_string(round)));
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(withoutTls, 0);

  const auto served = [&] {
    const auto tls = store->current()->tls();
    char name[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(SSL_CTX_get0_certificate(tls->native_handle())),
                              NID_commonName, name, sizeof name);
    return std::string(name);
  };
  for (int i = 0; i < 200 && served() != "round4"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(served(), "round4");
}

// The loop threads share the buckets: however they race, no more tokens are taken from a client's
// bucket than it holds, and every one there is gets taken; each client's count is its own.
TEST(Concurrency, ThreadsTakeNoMoreTokensThanTheBucketHolds) {
  const auto frozen = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  TokenBuckets buckets(1h, 1000, [frozen] { return frozen; });
  http::ClientAddress one;
  http::ClientAddress other;
  other.bytes[15] = 1;
  std::atomic<int> taken = 0;
  std::atomic<int> takenByOther = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!buckets.take(one)) ++taken;
        if (!buckets.take(other)) ++takenByOther;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(taken, 1000);
  EXPECT_EQ(takenByOther, 1000);
}

}  // namespace
}  // namespace quenlor::web
