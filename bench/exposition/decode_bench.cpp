// Decoding a node's consumer counts: a body as the node writes it for 1,500 queues (all kept), and one
// for 3,000 queues of which the filter keeps 1,500; each whole and in the 16 KiB pieces libcurl hands
// over. A pass that only finds the line feeds of the same body shows the least any reader costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "exposition/consumer_counts.hpp"

namespace {

using quenlor::exposition::ConsumerCountDecoder;
using quenlor::exposition::SampleFilter;

// The node's families around the samples, as a real node serves them (tests/exposition/data); every
// other queue holds the filter's text.
std::string nodeBody(int queues, bool everyOneMatches) {
  std::string body =
      "# TYPE rabbitmq_detailed_queue_consumers gauge\n"
      "# HELP rabbitmq_detailed_queue_consumers Consumers on a queue\n";
  for (int i = 0; i < queues; ++i) {
    const bool matches = everyOneMatches || i % 2 == 0;
    body += "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"" +
            std::string(matches ? "ecallmgr_fs_conferences_shared_" : "other_queue_") + std::to_string(i) +
            "\"} " + std::to_string(i % 6) + "\n";
  }
  body +=
      "# TYPE rabbitmq_identity_info untyped\n"
      "# HELP rabbitmq_identity_info RabbitMQ node & cluster identity info\n"
      "rabbitmq_identity_info{rabbitmq_node=\"rabbit@host1\",rabbitmq_cluster=\"c\","
      "rabbitmq_cluster_permanent_id=\"rabbitmq-cluster-id-s3k0U4hMGNchWI_kE0jr6g\"} 1\n"
      "# TYPE telemetry_scrape_duration_seconds summary\n"
      "# HELP telemetry_scrape_duration_seconds Scrape duration\n"
      "telemetry_scrape_duration_seconds_count{registry=\"detailed\",content_type=\"text/plain; "
      "version=0.0.4\"} 21\n";
  return body;
}

void decode(benchmark::State& state, const std::string& body, std::size_t pieceSize) {
  const SampleFilter filter{"ecallmgr_fs_conferences_shared", std::nullopt};
  ConsumerCountDecoder decoder(filter);
  std::size_t kept = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < body.size(); at += pieceSize)
      decoder.feed(std::string_view(body).substr(at, pieceSize));
    auto decoded = decoder.finish();
    if (!decoded) state.SkipWithError(decoded.error().message.c_str());
    kept = decoded ? decoded->queues.size() : 0;
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["body_KB"] = static_cast<double>(body.size()) / 1000;
}

const std::string& allKept() {
  static const std::string body = nodeBody(1500, true);
  return body;
}
const std::string& halfKept() {
  static const std::string body = nodeBody(3000, false);
  return body;
}

void BM_Decode_1500Queues(benchmark::State& state) {
  decode(state, allKept(), allKept().size());
}
void BM_Decode_1500Queues_16KiBPieces(benchmark::State& state) {
  decode(state, allKept(), 16384);
}
void BM_Decode_3000Queues_1500Kept(benchmark::State& state) {
  decode(state, halfKept(), halfKept().size());
}
void BM_Decode_3000Queues_1500Kept_16KiBPieces(benchmark::State& state) {
  decode(state, halfKept(), 16384);
}

void BM_LineFeedsOnly_1500Queues(benchmark::State& state) {
  const std::string& body = allKept();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const char *p = body.data(), *end = p + body.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr;
         ++p)
      ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_Decode_1500Queues);
BENCHMARK(BM_Decode_1500Queues_16KiBPieces);
BENCHMARK(BM_Decode_3000Queues_1500Kept);
BENCHMARK(BM_Decode_3000Queues_1500Kept_16KiBPieces);
BENCHMARK(BM_LineFeedsOnly_1500Queues);

}  // namespace

BENCHMARK_MAIN();
