// One admit of a request with basic-authentication credentials at bcrypt's usual cost of 10:
// with the successful check remembered, computed every time, for an unknown user, and for users
// of two costs; and the store's per-request policy look-up.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "support/bcrypt_hash.hpp"
#include "web/basic_auth.hpp"
#include "web/web_config_store.hpp"

namespace {

using quenlor::web::BasicAuthGate;
using quenlor::web::BasicAuthOptions;

constexpr int cost = 10;

const std::string& aliceHash() {
  static const std::string hash =
      quenlor::testing::newBcryptHash("correct horse battery staple", cost).value();
  return hash;
}

quenlor::http::Request withCredentials(const std::string& user, const std::string& password) {
  quenlor::http::Request request;
  request.headers = {{"Authorization", "Basic " + quenlor::encodeBase64(user + ":" + password)}};
  return request;
}

void admitLoop(benchmark::State& state, const BasicAuthGate& gate, const quenlor::http::Request& request,
               bool admitted) {
  for (auto _ : state) {
    const auto refusal = gate.authorize(request);
    if (refusal.has_value() == admitted) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(refusal);
  }
}

void BM_AdmitRemembered(benchmark::State& state) {
  static const BasicAuthGate gate({{"alice", aliceHash()}});
  const auto request = withCredentials("alice", "correct horse battery staple");
  (void)gate.authorize(request);
  admitLoop(state, gate, request, true);
}
BENCHMARK(BM_AdmitRemembered)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_AdmitComputed(benchmark::State& state) {
  BasicAuthOptions options;
  options.remember = std::chrono::steady_clock::duration::zero();
  const BasicAuthGate gate({{"alice", aliceHash()}}, options);
  admitLoop(state, gate, withCredentials("alice", "correct horse battery staple"), true);
}
BENCHMARK(BM_AdmitComputed)->Unit(benchmark::kMillisecond);

void BM_AdmitWrongPassword(benchmark::State& state) {
  const BasicAuthGate gate({{"alice", aliceHash()}});
  admitLoop(state, gate, withCredentials("alice", "Tr0ub4dor&3"), false);
}
BENCHMARK(BM_AdmitWrongPassword)->Unit(benchmark::kMillisecond);

void BM_AdmitUnknownUser(benchmark::State& state) {
  const BasicAuthGate gate({{"alice", aliceHash()}});
  admitLoop(state, gate, withCredentials("mallory", "correct horse battery staple"), false);
}
BENCHMARK(BM_AdmitUnknownUser)->Unit(benchmark::kMillisecond);

// Users of costs 4 and 10: a refusal costs one check at each cost, whoever is named, so these two
// match each other (and the cost-10 rows plus a cost-4 check).
const BasicAuthGate& mixedCostGate() {
  static const BasicAuthGate gate(
      {{"alice", aliceHash()}, {"bob", quenlor::testing::newBcryptHash("cheap", 4).value()}});
  return gate;
}

void BM_AdmitMixedCostsUnknownUser(benchmark::State& state) {
  admitLoop(state, mixedCostGate(), withCredentials("mallory", "cheap"), false);
}
BENCHMARK(BM_AdmitMixedCostsUnknownUser)->Unit(benchmark::kMillisecond);

void BM_AdmitMixedCostsCheapUsersWrongPassword(benchmark::State& state) {
  admitLoop(state, mixedCostGate(), withCredentials("bob", "Tr0ub4dor&3"), false);
}
BENCHMARK(BM_AdmitMixedCostsCheapUsersWrongPassword)->Unit(benchmark::kMillisecond);

void BM_AdmitWithoutUsers(benchmark::State& state) {
  const BasicAuthGate gate({});
  admitLoop(state, gate, quenlor::http::Request{}, true);
}
BENCHMARK(BM_AdmitWithoutUsers);

// What every connection and request pays to learn the policy: a shared pointer copy under a lock
// (the store's own thread looks at the files).
void BM_StoreCurrent(benchmark::State& state) {
  static const auto store = [] {
    char folder[] = "/tmp/quenlor-web-bench-XXXXXX";
    const std::string path = std::string(::mkdtemp(folder)) + "/web.yml";
    std::ofstream(path) << "basic_auth_users:\n  alice: " << aliceHash() << "\n";
    auto opened = quenlor::web::WebConfigStore::open(path);
    std::filesystem::remove_all(folder);
    if (!opened) std::abort();
    return *opened;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(store->current());
}
BENCHMARK(BM_StoreCurrent)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
