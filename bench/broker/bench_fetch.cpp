// Fetches per second through BrokerClient against a local nginx serving the real listing,
// next to a bare libcurl loop (one easy handle reused per thread, same URL and headers): the
// client's physical limit. Each run also reports the TCP connections nginx accepted during it.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "bare_curl_fetch.hpp"
#include "broker/queue_query.hpp"
#include "private_nginx.hpp"
#include "support/fetch_loop.hpp"

namespace {

quenlor::bench::PrivateNginx* nginx = nullptr;
quenlor::broker::BrokerClient* client = nullptr;
std::string uri;
long acceptedAtStart = 0;
long clientConnections = 0;  // accepted during all BrokerClient runs together

void startRun(benchmark::State& state) {
  if (state.thread_index() == 0) acceptedAtStart = nginx->acceptedConnections();
}

// Returns the connections nginx accepted during the run (on thread 0; 0 elsewhere).
long finishRun(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return 0;
  // The status query that took the start figure counts as one accepted connection.
  const long accepted = nginx->acceptedConnections() - acceptedAtStart - 1;
  state.counters["new_connections"] = static_cast<double>(accepted);
  return accepted;
}

// Takes the body as the scrape's decoder would, piece by piece, keeping only a count.
struct CountingSink : quenlor::broker::BodySink {
  std::size_t bytes = 0;
  quenlor::Expected<void> consume(std::string_view piece) override {
    benchmark::DoNotOptimize(piece.data());
    bytes += piece.size();
    return {};
  }
};

void BM_BrokerClient(benchmark::State& state) {
  // Each thread runs its fetches on a loop of its own, as each of the server's loops does.
  quenlor::broker::testing::FetchLoop loop;
  startRun(state);
  for (auto _ : state) {
    CountingSink sink;
    auto fetched = loop.fetch(*client, uri, "user", "trumel", sink);
    if (!fetched || fetched->status != 200 || sink.bytes == 0) {
      state.SkipWithError(!fetched ? fetched.error().message.c_str() : "unexpected response");
      break;
    }
  }
  clientConnections += finishRun(state);
}

void BM_BareLibcurl(benchmark::State& state) {
  quenlor::bench::BareCurlFetch bare(uri);
  startRun(state);
  for (auto _ : state) {
    if (!bare.fetch()) {
      state.SkipWithError("bare fetch failed");
      break;
    }
    benchmark::DoNotOptimize(bare.body().data());
  }
  finishRun(state);
}

BENCHMARK(BM_BrokerClient)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareLibcurl)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The client initialises libcurl; it is made before any benchmark thread exists.
  quenlor::broker::BrokerClient broker;
  quenlor::bench::PrivateNginx server(QUENLOR_FIXTURE);
  if (!server.running()) {
    std::fprintf(stderr, "bench_broker_fetch: nginx did not start\n");
    return 1;
  }
  nginx = &server;
  client = &broker;
  uri = quenlor::broker::makeUri(server.url(), "ecallmgr_fs_conferences_shared");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Each thread's loop keeps its connection from fetch to fetch: at most one per concurrent thread.
  std::fprintf(stderr, "BrokerClient opened %ld TCP connections over all its runs\n", clientConnections);
  benchmark::Shutdown();
  return 0;
}
