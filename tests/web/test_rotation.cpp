// The store looks at the files again once per interval (on a clock the test moves), reloads what
// changed, and keeps the last good configuration when a change does not load.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <mutex>

#include "log/captured_log.hpp"
#include "log/process_log.hpp"
#include "test_pki.hpp"
#include "web/web_config_store.hpp"

namespace quenlor::web {
namespace {

using namespace std::chrono_literals;
using testing::Files;
using testing::kTls;
using testing::pki;

using RecordedLog = log::testing::CapturedLog;

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override { log::ProcessLog::instance().setDestination(recorded_); }
  void TearDown() override { log::ProcessLog::instance().setDestination(log::standardError()); }

  std::shared_ptr<WebConfigStore> open(const Files& files) {
    WebConfigStoreOptions options;
    options.checkInterval = 1s;
    options.now = [this] { return now_; };
    auto store = WebConfigStore::open(files.config, options);
    EXPECT_TRUE(store.ok()) << store.error().message;
    return store.ok() ? *store : nullptr;
  }

  // The common name of the certificate the store's current context serves.
  static std::string servedName(WebConfigStore& store) {
    const auto tls = store.current()->tls();
    if (!tls) return "";
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(SSL_CTX_get0_certificate(tls->native_handle())),
                              NID_commonName, name, sizeof name);
    return name;
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::shared_ptr<RecordedLog> recorded_ = std::make_shared<RecordedLog>();
};

TEST_F(Rotation, AReplacedCertificateIsServedAfterTheInterval) {
  const Files files(kTls);
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto first = store->current();
  EXPECT_EQ(servedName(*store), "server");

  files.folder.replace("server.crt", testing::newCertificate(pki().server.keyPem, "renewed"));
  now_ += 500ms;
  EXPECT_EQ(store->current(), first) << "looked before the interval";
  now_ += 600ms;
  EXPECT_EQ(servedName(*store), "renewed");
  EXPECT_TRUE(recorded_->lines().empty());
}

TEST_F(Rotation, UnchangedFilesKeepTheSamePolicy) {
  const Files files(kTls);
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto first = store->current();
  for (int i = 0; i < 3; ++i) {
    now_ += 2s;
    EXPECT_EQ(store->current(), first);
  }
}

// Each file the configuration depends on, replaced by the same bytes under a new inode or written
// in place with another size, gives a new policy.
TEST_F(Rotation, AnyWatchedFileThatChangesIsReloaded) {
  const std::string withCa = kTls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n";
  struct Change {
    const char* name;
    std::function<void(const Files&)> apply;
  };
  const std::vector<Change> changes = {
      {"configuration renamed over", [&](const Files& f) { f.folder.replace("web.yml", withCa); }},
      {"configuration written in place",
       [&](const Files& f) { f.folder.write("web.yml", withCa + "# more\n"); }},
      {"certificate renamed over",
       [](const Files& f) { f.folder.replace("server.crt", pki().server.certPem); }},
      {"key renamed over", [](const Files& f) { f.folder.replace("server.key", pki().server.keyPem); }},
      {"CA renamed over", [](const Files& f) { f.folder.replace("ca.crt", pki().ca.certPem); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const Files files(withCa);
    const auto store = open(files);
    ASSERT_TRUE(store);
    const auto first = store->current();
    change.apply(files);
    now_ += 2s;
    EXPECT_NE(store->current(), first);
  }
}

TEST_F(Rotation, ABrokenReplacementKeepsTheLastGoodAndIsLoggedOnce) {
  const Files files("basic_auth_users:\n  alice: " + pki().passwordHash + "\n" + kTls);
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto good = store->current();

  files.folder.replace("server.crt", "not a certificate\n");
  for (int i = 0; i < 3; ++i) {
    now_ += 2s;
    EXPECT_EQ(store->current(), good);
  }
  auto lines = recorded_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("web config " + files.config + ": tls_server_config.cert_file: " +
                          (files.folder / "server.crt") + ": no PEM certificate ("),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("(keeping the last good configuration)\n"), std::string::npos) << lines[0];

  // A second broken change is told again; the configuration file broken as well.
  files.folder.replace("web.yml", "basic_auth_users: [\n");
  now_ += 2s;
  EXPECT_EQ(store->current(), good);
  lines = recorded_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("web config " + files.config + ": not YAML: "), std::string::npos) << lines[1];

  // Mended: the new certificate is served.
  files.folder.replace("web.yml", kTls);
  files.folder.replace("server.crt", testing::newCertificate(pki().server.keyPem, "mended"));
  now_ += 2s;
  EXPECT_EQ(servedName(*store), "mended");
  EXPECT_EQ(recorded_->lines().size(), 2u);
}

TEST_F(Rotation, ASourceKeepsTheStoreAndGivesItsPolicy) {
  const Files files("");
  http::PolicySource source;
  std::shared_ptr<const http::ListenerPolicy> first;
  {
    const auto store = open(files);
    ASSERT_TRUE(store);
    source = store->policySource();
    first = store->current();
  }
  EXPECT_EQ(source(), first);
  files.folder.replace("web.yml", kTls);
  now_ += 2s;
  EXPECT_NE(source()->tls(), nullptr);
}

}  // namespace
}  // namespace quenlor::web
