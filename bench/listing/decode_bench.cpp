// Decoding the broker's queue listing: the real first page and a generated listing of 20,000 queues
// (about 50 MB), each through our decoder (the body whole, and in the 16 KiB pieces libcurl hands
// over) and through simdjson's DOM parser, the fastest validating parser at hand. A counting
// allocator reports the heap a decode needs beyond the body.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <simdjson.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "listing/queue_listing.hpp"

// The counting allocator replaces the global operator new: heap use is a property of the whole process.
namespace {
std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};

void* counted(void* p) {
  if (p == nullptr) return nullptr;
  const std::size_t now = heapNow += malloc_usable_size(p);
  std::size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
// Kept out of line: inlined into operator delete, g++ 12 takes the free() for a mismatched deallocation.
[[gnu::noinline]] void uncounted(void* p) {
  if (p == nullptr) return;
  heapNow -= malloc_usable_size(p);
  std::free(p);
}
void* alignedAllocation(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  return counted(std::aligned_alloc(a, (size + a - 1) / a * a));
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted(std::malloc(size == 0 ? 1 : size))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(size ? size : 1));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(size ? size : 1));
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = alignedAllocation(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  uncounted(p);
}

namespace {

using quenlor::listing::decodeQueueListing;

std::string readFixture() {
  std::ifstream in(LISTING_DATA_DIR "/queues-page1-default.json", std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", LISTING_DATA_DIR "/queues-page1-default.json");
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string& fixtureBody() {
  static const std::string body = readFixture();
  return body;
}

// The value of `key` in `item`, an object without nested objects, becomes `value`.
void replaceFlatObject(std::string& item, std::string_view key, std::string_view value) {
  const std::size_t at = item.find(key) + key.size();
  item.replace(at, item.find('}', at) + 1 - at, value);
}

// 20,000 queues cut from the fixture's own items, numbered afresh, each with the arguments and policy a
// production queue typically carries (dead-lettering, length limit, TTL, mirrors): about 2.5 KB per item.
std::string generateListing(int queues) {
  const std::string& fixture = fixtureBody();
  const std::string itemsKey = "\"items\":[";
  const std::size_t first = fixture.find(itemsKey) + itemsKey.size();
  const std::size_t last = fixture.rfind("],\"page\"");
  std::vector<std::string_view> items;
  for (std::size_t at = first; at < last;) {
    std::size_t next = fixture.find(",{\"arguments\"", at);
    if (next == std::string::npos || next > last) next = last;
    items.push_back(std::string_view(fixture).substr(at, next - at));
    at = next + 1;
  }
  const std::string arguments =
      R"({"x-dead-letter-exchange":"dlx.conferences","x-dead-letter-routing-key":"ecallmgr.conferences.dead",)"
      R"("x-max-length":100000,"x-message-ttl":3600000,"x-overflow":"reject-publish","x-queue-type":"classic"})";
  const std::string policy =
      R"({"dead-letter-exchange":"dlx.conferences","ha-mode":"exactly","ha-params":2,"ha-sync-mode":"automatic",)"
      R"("max-length":100000,"message-ttl":3600000,"queue-master-locator":"min-masters"})";
  const std::string mirrors = R"("recoverable_slaves":["rwbench2@localhost","rwbench3@localhost"],)"
                              R"("slave_nodes":["rwbench2@localhost","rwbench3@localhost"],)"
                              R"("synchronised_slave_nodes":["rwbench2@localhost","rwbench3@localhost"])";
  std::string body = R"({"filtered_count":20000,"item_count":20000,"items":[)";
  body.reserve(static_cast<std::size_t>(queues) * 2500);
  char name[64];
  for (int i = 0; i < queues; ++i) {
    std::string item(items[static_cast<std::size_t>(i) % items.size()]);
    const std::size_t nameAt = item.find("\"name\":\"") + 8;
    std::snprintf(name, sizeof name, "ecallmgr_fs_conferences_shared_%05d", i + 1);
    item.replace(nameAt, item.find('"', nameAt) - nameAt, name);
    replaceFlatObject(item, "\"arguments\":", arguments);
    replaceFlatObject(item, "\"effective_policy_definition\":", policy);
    const std::string_view slaves = "\"recoverable_slaves\":null";
    item.replace(item.find(slaves), slaves.size(), mirrors);
    if (i > 0) body += ',';
    body += item;
  }
  body += R"(],"page":1,"page_count":1,"page_size":20000,"total_count":20000})";
  return body;
}

const std::string& syntheticBody() {
  static const std::string body = generateListing(20000);
  return body;
}

void reportMemory(benchmark::State& state, std::size_t before, std::size_t bodySize) {
  state.counters["body_MB"] = static_cast<double>(bodySize) / 1e6;
  state.counters["peak_extra_MB"] = static_cast<double>(heapPeak.load() - before) / 1e6;
}

// The body whole, or fed in pieces of `piece` bytes as libcurl hands them over (0: whole).
void decodeOurs(benchmark::State& state, const std::string& body, std::size_t piece) {
  std::size_t items = 0;
  const std::size_t before = heapNow.load();
  heapPeak = before;
  for (auto _ : state) {
    quenlor::Expected<quenlor::listing::DecodedListing> decoded = [&] {
      if (piece == 0) return decodeQueueListing(body);
      quenlor::listing::QueueListingDecoder decoder;
      for (std::size_t at = 0; at < body.size(); at += piece)
        decoder.feed(std::string_view(body).substr(at, piece));
      return decoder.finish();
    }();
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      break;
    }
    items = decoded->response.Items.size();
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["items"] = static_cast<double>(items);
  reportMemory(state, before, body.size());
}

// simdjson needs its padding, so it parses a padded copy made outside the timing; the parser's buffers
// are allocated once, as a server would keep them. The three fields are read from the parsed tree.
void decodeSimdjson(benchmark::State& state, const std::string& body) {
  const simdjson::padded_string padded(body);
  const std::size_t before = heapNow.load();
  heapPeak = before;
  simdjson::dom::parser parser;
  if (parser.allocate(padded.size()) != simdjson::SUCCESS) state.SkipWithError("simdjson cannot allocate");
  std::size_t items = 0;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson rejected the body");
      break;
    }
    std::int64_t consumers = 0;
    std::size_t names = 0;
    items = 0;
    for (simdjson::dom::element item : root["items"].get_array()) {
      consumers += item["consumers"].get_int64().value_unsafe();
      names +=
          item["name"].get_string().value_unsafe().size() + item["node"].get_string().value_unsafe().size();
      ++items;
    }
    benchmark::DoNotOptimize(consumers);
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["items"] = static_cast<double>(items);
  state.SetLabel(std::string(simdjson::get_active_implementation()->name()));
  reportMemory(state, before, body.size());
}

// libcurl hands a body over in pieces of at most 16 KiB (CURL_MAX_WRITE_SIZE).
constexpr std::size_t curlPiece = 16 * 1024;

void BM_Ours_Fixture(benchmark::State& state) {
  decodeOurs(state, fixtureBody(), 0);
}
void BM_Ours_Fixture_16KiBPieces(benchmark::State& state) {
  decodeOurs(state, fixtureBody(), curlPiece);
}
void BM_Simdjson_Fixture(benchmark::State& state) {
  decodeSimdjson(state, fixtureBody());
}
void BM_Ours_20000Queues(benchmark::State& state) {
  decodeOurs(state, syntheticBody(), 0);
}
void BM_Ours_20000Queues_16KiBPieces(benchmark::State& state) {
  decodeOurs(state, syntheticBody(), curlPiece);
}
void BM_Simdjson_20000Queues(benchmark::State& state) {
  decodeSimdjson(state, syntheticBody());
}

BENCHMARK(BM_Ours_Fixture);
BENCHMARK(BM_Ours_Fixture_16KiBPieces);
BENCHMARK(BM_Simdjson_Fixture);
BENCHMARK(BM_Ours_20000Queues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_20000Queues_16KiBPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simdjson_20000Queues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
