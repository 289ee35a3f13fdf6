// A poll of the files reloads what changed and keeps the last good configuration when a change
// does not load; the store makes that poll by its own thread, once per interval.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdio.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "log/captured_log.hpp"
#include "log/process_log.hpp"
#include "web/reloadable_web_config.hpp"
#include "web/web_config_store.hpp"
#include "web_fixtures.hpp"

namespace quenlor::web {
namespace {

using namespace std::chrono_literals;
using testing::Files;
using testing::newBcryptHash;
using testing::pki;
using testing::tlsSection;

using RecordedLog = log::testing::CapturedLog;

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override { log::ProcessLog::instance().setDestination(recorded_); }
  void TearDown() override { log::ProcessLog::instance().setDestination(log::standardError()); }

  // The configuration alone, polled only when the test says so.
  static std::unique_ptr<ReloadableWebConfig> open(const Files& files) {
    auto store = ReloadableWebConfig::open(files.config);
    EXPECT_TRUE(store.ok()) << store.error().message;
    return store.ok() ? std::move(*store) : nullptr;
  }

  // The store, its own thread polling at the interval.
  static std::shared_ptr<WebConfigStore> openStore(const Files& files, std::chrono::milliseconds interval) {
    auto store = WebConfigStore::open(files.config, WebConfigStoreOptions{.checkInterval = interval});
    EXPECT_TRUE(store.ok()) << store.error().message;
    return store.ok() ? *store : nullptr;
  }

  // The common name of the certificate the current context serves.
  static std::string servedName(ReloadableWebConfig& store) {
    const auto tls = store.current()->tls();
    if (!tls) return "";
    return testing::commonNameOf(SSL_CTX_get0_certificate(tls->native_handle()));
  }

  std::shared_ptr<RecordedLog> recorded_ = std::make_shared<RecordedLog>();
};

TEST_F(Rotation, AReplacedCertificateIsServedAfterTheNextPoll) {
  const Files files(tlsSection);
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto first = store->current();
  EXPECT_EQ(servedName(*store), "server");

  files.folder.replace("server.crt", testing::newCertificate(pki().server.keyPem, "renewed"));
  EXPECT_EQ(store->current(), first) << "polled without being asked";
  store->reloadIfChanged();
  EXPECT_EQ(servedName(*store), "renewed");
  EXPECT_TRUE(recorded_->lines().empty());
}

TEST_F(Rotation, UnchangedFilesKeepTheSamePolicy) {
  const Files files(tlsSection);
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto first = store->current();
  for (int i = 0; i < 3; ++i) {
    store->reloadIfChanged();
    EXPECT_EQ(store->current(), first);
  }
}

// Each file the configuration depends on, replaced by the same bytes under a new inode or written
// in place with another size, gives a new policy.
TEST_F(Rotation, AnyWatchedFileThatChangesIsReloaded) {
  const std::string withCa =
      tlsSection + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n";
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
    store->reloadIfChanged();
    EXPECT_NE(store->current(), first);
  }
}

TEST_F(Rotation, ABrokenReplacementKeepsTheLastGoodAndIsLoggedOnce) {
  const Files files("basic_auth_users:\n  alice: " + pki().passwordHash + "\n" + tlsSection);
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto good = store->current();

  files.folder.replace("server.crt", "not a certificate\n");
  for (int i = 0; i < 3; ++i) {
    store->reloadIfChanged();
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
  store->reloadIfChanged();
  EXPECT_EQ(store->current(), good);
  lines = recorded_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("web config " + files.config + ": not YAML: "), std::string::npos) << lines[1];

  // Mended: the new certificate is served.
  files.folder.replace("web.yml", tlsSection);
  files.folder.replace("server.crt", testing::newCertificate(pki().server.keyPem, "mended"));
  store->reloadIfChanged();
  EXPECT_EQ(servedName(*store), "mended");
  EXPECT_EQ(recorded_->lines().size(), 2u);
}

// A reload must not downgrade a TLS listener to plain HTTP: TLS settings that lost their
// certificate and key keep the last good configuration, told once.
TEST_F(Rotation, TlsSettingsWithoutCertificateKeepTheTlsListener) {
  const Files files(tlsSection);
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto good = store->current();
  for (const char* broken : {"tls_server_config:\n  client_auth_type: RequireAnyClientCert\n",
                             "tls_server_config:\n  cert_file: \"\"\n  key_file: server.key\n"}) {
    SCOPED_TRACE(broken);
    const std::size_t before = recorded_->lines().size();
    files.folder.replace("web.yml", broken);
    for (int i = 0; i < 3; ++i) {
      store->reloadIfChanged();
      EXPECT_EQ(store->current(), good);
      EXPECT_NE(store->current()->tls(), nullptr);
    }
    const auto lines = recorded_->lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("web config " + files.config + ": tls_server_config.cert_file: "),
              std::string::npos)
        << lines.back();
  }
}

// A file the store can describe but not open (here a socket, as root reads any file whatever its
// mode): told once, not again at every poll, until it changes again.
TEST_F(Rotation, AFileThatCannotBeOpenedIsToldOnceUntilItChanges) {
  const Files files(tlsSection);
  const auto store = open(files);
  ASSERT_TRUE(store);
  const auto good = store->current();
  {
    const testing::BoundSocket socket(files.folder / "socket");
    ASSERT_TRUE(socket.bound());
  }
  ASSERT_EQ(::rename((files.folder / "socket").c_str(), (files.folder / "server.key").c_str()), 0);
  for (int i = 0; i < 5; ++i) {
    store->reloadIfChanged();
    EXPECT_EQ(store->current(), good);
  }
  auto lines = recorded_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("web config " + files.config + ": tls_server_config.key_file: open " +
                          (files.folder / "server.key") +
                          ": no such device or address (keeping the last good configuration)\n"),
            std::string::npos)
      << lines[0];

  files.folder.replace("server.key", pki().server.keyPem);
  store->reloadIfChanged();
  EXPECT_NE(store->current(), good);
  EXPECT_EQ(recorded_->lines().size(), 1u);
}

// A matched credential is remembered until the users change: a new certificate or header keeps it.
TEST_F(Rotation, RememberedCredentialsLastUntilTheUsersChange) {
  const std::string users = "basic_auth_users:\n  alice: " + pki().passwordHash + "\n";
  const Files files(users);
  const auto store = open(files);
  ASSERT_TRUE(store);
  http::Request alice;
  alice.headers = {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}};  // alice:secret
  EXPECT_TRUE(store->current()->slowToAuthorize(alice));
  EXPECT_EQ(store->current()->authorize(alice), std::nullopt);
  EXPECT_FALSE(store->current()->slowToAuthorize(alice));

  const auto before = store->current();
  files.folder.replace("web.yml", users + tlsSection + "http_server_config:\n  headers:\n    X-A: b\n");
  store->reloadIfChanged();
  ASSERT_NE(store->current(), before);
  EXPECT_FALSE(store->current()->slowToAuthorize(alice)) << "the same users forgot a matched credential";

  files.folder.replace("web.yml", users + "  bob: " + pki().passwordHash + "\n");
  store->reloadIfChanged();
  EXPECT_TRUE(store->current()->slowToAuthorize(alice)) << "other users kept the old memory";
  EXPECT_EQ(store->current()->authorize(alice), std::nullopt);
  EXPECT_FALSE(store->current()->slowToAuthorize(alice));
}

// Users of different costs are worth a warning, at start and at a reload that brings them; one
// cost is not.
TEST_F(Rotation, DifferentCostsAreWarnedOfOnce) {
  const std::string costFive = *newBcryptHash("other", 5);
  const Files files("basic_auth_users:\n  alice: " + pki().passwordHash + "\n  bob: " + costFive + "\n");
  const auto store = open(files);
  ASSERT_TRUE(store);
  const std::string warning = "web config " + files.config +
                              ": basic_auth_users: the bcrypt costs differ (4 to 5): every refused sign-in "
                              "costs a check at each cost; give all users one cost\n";
  auto lines = recorded_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(warning)) << lines[0];

  files.folder.replace("web.yml", "basic_auth_users:\n  alice: " + pki().passwordHash + "\n");
  store->reloadIfChanged();
  (void)store->current();
  files.folder.replace("web.yml", "basic_auth_users:\n  carol: " + costFive + "\n  dave: " + costFive + "\n");
  store->reloadIfChanged();
  (void)store->current();
  store->reloadIfChanged();
  (void)store->current();
  EXPECT_EQ(recorded_->lines().size(), 1u) << "one cost was warned of";

  files.folder.replace("web.yml",
                       "basic_auth_users:\n  carol: " + costFive + "\n  erin: " + pki().passwordHash + "\n");
  for (int i = 0; i < 3; ++i) {
    store->reloadIfChanged();
    (void)store->current();
  }
  lines = recorded_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[1].ends_with("web config " + files.config +
                         ": basic_auth_users: the bcrypt costs differ (4 to 5): every refused sign-in "
                         "costs a check at each cost; give all users one cost\n"))
      << lines[1];
}

// The service's store polls by itself: a broken change is told with nobody asking for the policy,
// once, and a mended one is taken up the same way.
TEST_F(Rotation, TheStoresOwnThreadPollsWithoutBeingAsked) {
  const Files files(tlsSection);
  const auto store = openStore(files, 10ms);
  ASSERT_TRUE(store);
  const auto good = store->current();

  files.folder.replace("web.yml", "tls_server_config: [\n");
  for (int i = 0; i < 1000 && recorded_->lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto lines = recorded_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("web config " + files.config + ": not YAML: "), std::string::npos) << lines[0];
  // Many more intervals: told once only.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorded_->lines().size(), 1u);
  EXPECT_EQ(store->current(), good);

  files.folder.replace("web.yml", "");
  for (int i = 0; i < 1000 && store->current()->tls(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->current()->tls(), nullptr);
  EXPECT_EQ(recorded_->lines().size(), 1u);
}

// The store's thread waits out its interval before it polls: a change is not taken up sooner.
TEST_F(Rotation, TheStoresThreadWaitsForTheInterval) {
  const Files files(tlsSection);
  const auto store = openStore(files, std::chrono::hours(1));
  ASSERT_TRUE(store);
  const auto first = store->current();
  files.folder.replace("server.crt", testing::newCertificate(pki().server.keyPem, "renewed"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(store->current(), first) << "polled before the interval";
}

TEST_F(Rotation, ASourceKeepsTheStoreAndGivesItsPolicy) {
  const Files files("");
  http::PolicySource source;
  std::shared_ptr<const http::ListenerPolicy> first;
  {
    const auto store = openStore(files, 10ms);
    ASSERT_TRUE(store);
    source = store->policySource();
    first = store->current();
  }
  EXPECT_EQ(source(), first);
  files.folder.replace("web.yml", tlsSection);
  for (int i = 0; i < 1000 && !source()->tls(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(source()->tls(), nullptr);
}

}  // namespace
}  // namespace quenlor::web
