// One scrape's cost taken apart, against the same static broker the load run uses (run.sh starts
// it): the fetch through BrokerClient (into a counting sink, and into the streaming decoder as a
// scrape does), the decode of the listing whole and in pieces, the metric lines written to a
// response, the whole handler in process, and a bare libcurl loop fetching the same URL with one
// reused easy handle as the reference the service is measured against; and what
// -web.exporter-metrics adds to a scrape: the families' text, and the process figures within it.
//
// Environment: QUENLOR_BENCH_BROKER_GZIP / QUENLOR_BENCH_BROKER_PLAIN, base URLs of a broker that
// responds with the listing gzip-encoded when asked / never encoded. Without them only the decode and
// write benchmarks run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bare_curl_fetch.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"
#include "broker/queue_query.hpp"
#include "exporter_metrics/exporter_metrics.hpp"
#include "http/response.hpp"
#include "listing/metric_line.hpp"
#include "listing/queue_listing.hpp"
#include "log/syslog_writer.hpp"
#include "scrape/metrics_handler.hpp"
#include "settings.hpp"
#include "support/fetch_loop.hpp"

namespace {

constexpr const char* consumer = "ecallmgr_fs_conferences_shared";

struct Brokers {
  std::string gzip;   // base URL; empty when not given
  std::string plain;  // base URL; empty when not given
};

// Owned by main for the whole run; the benchmarks only read them.
quenlor::broker::BrokerClient* client = nullptr;
const Brokers* brokers = nullptr;
const std::string* fixtureBody = nullptr;
const std::vector<quenlor::log::SyslogSocket>* syslogTries = nullptr;

// The broker a benchmark's argument names (1: gzip, 0: plain), with the label to match; empty, and
// the benchmark skipped, when the environment names none.
const std::string& brokerFor(benchmark::State& state) {
  state.SetLabel(state.range(0) != 0 ? "gzip" : "plain");
  const std::string& base = state.range(0) != 0 ? brokers->gzip : brokers->plain;
  if (base.empty()) state.SkipWithError("no broker URL in the environment");
  return base;
}

// A response that keeps what the handler writes, as the server's buffer would before sending.
class BufferedResponse final : public quenlor::http::ResponseWriter {
 public:
  void setStatus(unsigned status) override { status_ = status; }
  void setHeader(std::string_view, std::string_view) override {}
  bool write(std::string_view bytes) override {
    body_.append(bytes);
    return true;
  }
  void whenClientGone(std::function<void()>) override {}
  void abandon() override {}
  void clear() {
    status_ = 200;
    body_.clear();
  }
  unsigned status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  unsigned status_ = 200;
  std::string body_;
};

// Takes the body and only counts it: the fetch alone, as a scrape's sink sees it arrive.
struct CountingSink final : quenlor::broker::BodySink {
  quenlor::Expected<void> consume(std::string_view piece) override {
    bytes += piece.size();
    return {};
  }
  std::size_t bytes = 0;
};

// The scrape's own sink: each piece into the resumable decoder as it arrives.
struct DecodingSink final : quenlor::broker::BodySink {
  quenlor::Expected<void> consume(std::string_view piece) override {
    decoder.feed(piece);
    return {};
  }
  quenlor::listing::QueueListingDecoder decoder;
};

const quenlor::listing::Response& fixtureListing() {
  static const quenlor::listing::Response listing = [] {
    auto decoded = quenlor::listing::decodeQueueListing(*fixtureBody);
    return decoded ? decoded->response : quenlor::listing::Response{};
  }();
  return listing;
}

// The reference: what fetching the listing costs with nothing around it.
void BM_BareLibcurl(benchmark::State& state) {
  const std::string& base = brokerFor(state);
  if (base.empty()) return;
  quenlor::bench::BareCurlFetch bare(quenlor::broker::makeUri(base, consumer));
  for (auto _ : state) {
    if (!bare.fetch()) {
      state.SkipWithError("bare fetch failed");
      break;
    }
    benchmark::DoNotOptimize(bare.body().data());
  }
  state.counters["body_bytes"] = static_cast<double>(bare.body().size());
}

void BM_Fetch(benchmark::State& state) {
  const std::string& base = brokerFor(state);
  if (base.empty()) return;
  const std::string uri = quenlor::broker::makeUri(base, consumer);
  CountingSink sink;
  quenlor::broker::testing::FetchLoop loop;
  for (auto _ : state) {
    auto fetched = loop.fetch(*client, uri, "user", "trumel", sink);
    if (!fetched || fetched->status != 200) {
      state.SkipWithError(fetched ? "unexpected status" : fetched.error().message.c_str());
      break;
    }
  }
  state.counters["body_bytes"] = static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}

// The fetch as the scrape makes it: each piece decoded as it arrives.
void BM_FetchDecode(benchmark::State& state) {
  const std::string& base = brokerFor(state);
  if (base.empty()) return;
  const std::string uri = quenlor::broker::makeUri(base, consumer);
  std::size_t items = 0;
  quenlor::broker::testing::FetchLoop loop;
  for (auto _ : state) {
    DecodingSink sink;
    auto fetched = loop.fetch(*client, uri, "user", "trumel", sink);
    auto decoded = sink.decoder.finish();
    if (!fetched || fetched->status != 200 || !decoded) {
      state.SkipWithError(!fetched ? fetched.error().message.c_str() : "unexpected status or body");
      break;
    }
    items = decoded->response.Items.size();
  }
  state.counters["items"] = static_cast<double>(items);
}

void BM_Decode(benchmark::State& state) {
  std::size_t items = 0;
  for (auto _ : state) {
    auto decoded = quenlor::listing::decodeQueueListing(*fixtureBody);
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      break;
    }
    items = decoded->response.Items.size();
    benchmark::DoNotOptimize(decoded->response.Items.data());
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixtureBody->size()));
}

// The same body fed in pieces of the given size, as the fetch hands it over.
void BM_DecodePieces(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string_view body = *fixtureBody;
  for (auto _ : state) {
    quenlor::listing::QueueListingDecoder decoder;
    for (std::size_t at = 0; at < body.size(); at += size) decoder.feed(body.substr(at, size));
    auto decoded = decoder.finish();
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(decoded->response.Items.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// The handler's step 6: one formatted line and one write per queue, into a buffering response.
void BM_WriteLines(benchmark::State& state) {
  const quenlor::listing::Response& response = fixtureListing();
  BufferedResponse out;
  for (auto _ : state) {
    out.clear();
    for (const quenlor::listing::QueueItem& item : response.Items) {
      std::string line = quenlor::listing::formatMetricLine(item);
      line += '\n';
      out.write(line);
    }
    benchmark::DoNotOptimize(out.body().data());
  }
  state.counters["answer_bytes"] = static_cast<double>(out.body().size());
}

// The same lines through the server's own response on a socket, a reader draining the far end:
// framing (chunks past the 4 KB buffer) and the sends included.
class SocketSink final : public quenlor::http::ResponseSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool send(iovec* pieces, int count) override { return quenlor::sendAll(fd_, pieces, count); }
  void whenClientGone(std::function<void()>) override {}

 private:
  int fd_;
};

void BM_WriteLinesToSocket(benchmark::State& state) {
  const quenlor::listing::Response& response = fixtureListing();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::jthread drain([fd = ends[1]] {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  {
    const quenlor::UniqueFd socket(ends[0]);
    SocketSink sink(socket.get());
    quenlor::http::ConnectionResponse out(sink);
    for (auto _ : state) {
      out.begin({.version = 11, .head = false, .keepAlive = true});
      out.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      for (const quenlor::listing::QueueItem& item : response.Items) {
        std::string line = quenlor::listing::formatMetricLine(item);
        line += '\n';
        out.write(line);
      }
      if (!out.finish()) {
        state.SkipWithError("response not sent");
        break;
      }
    }
    ::shutdown(ends[0], SHUT_WR);
    drain.join();
  }  // the socket closes its end
  ::close(ends[1]);
}

// The whole handler in process: logger connection, fetch, decode, lines; no HTTP in front.
void BM_ScrapeHandler(benchmark::State& state) {
  const std::string& base = brokerFor(state);
  if (base.empty()) return;
  quenlor::Settings settings;
  settings.url = base;
  const quenlor::scrape::MetricsHandler handler(settings, *client, "bench", *syslogTries);
  quenlor::http::Request request;
  request.method = "GET";
  request.target = request.path = "/metrics";
  BufferedResponse response;
  // One loop for every scrape, as a server's loop serves one collector's scrapes one after another.
  boost::asio::io_context loop;
  for (auto _ : state) {
    response.clear();
    bool done = false;
    handler(response, request, loop.get_executor(), [&done] { done = true; });
    // Until the scrape is done: the loop keeps timers of its own (idle connections) beyond it.
    while (!done && loop.run_one() > 0) {
    }
    if (response.status() != 200) {
      state.SkipWithError(response.body().c_str());
      break;
    }
    benchmark::DoNotOptimize(response.body().data());
  }
}

// What -web.exporter-metrics adds to each successful scrape: every family read and written, the
// process figures shared for a second as in the service; and one read of those (/proc/self/stat,
// a listing of /proc/self/fd, getrlimit), which a scrape pays once a second at most.
void BM_ExporterFamilies(benchmark::State& state) {
  const quenlor::exporter_metrics::ExporterMetrics metrics("1.0", "bench");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = metrics.familiesText();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_ProcessFigures(benchmark::State& state) {
  const quenlor::exporter_metrics::ProcessReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}

BENCHMARK(BM_BareLibcurl)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fetch)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchDecode)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodePieces)->Arg(4096)->Arg(16384)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteLinesToSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrapeHandler)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExporterFamilies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFigures)->Unit(benchmark::kMicrosecond);

// A datagram socket standing in for the system logger: the handler only connects to it on a
// scrape that meets no failure, so nobody needs to read it.
class StandInLogger {
 public:
  StandInLogger()
      : dir_(std::filesystem::temp_directory_path() / ("bench-scrape-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "syslog").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StandInLogger() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  StandInLogger(const StandInLogger&) = delete;
  StandInLogger& operator=(const StandInLogger&) = delete;

  bool bound() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  // The client initialises libcurl; it is made before any benchmark thread exists.
  quenlor::broker::BrokerClient broker;
  const Brokers urls{environment("QUENLOR_BENCH_BROKER_GZIP"), environment("QUENLOR_BENCH_BROKER_PLAIN")};
  std::string fixturePath = environment("QUENLOR_BENCH_FIXTURE");
  if (fixturePath.empty()) fixturePath = QUENLOR_FIXTURE;
  std::ifstream file(fixturePath, std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (body.empty()) {
    std::fprintf(stderr, "bench_scrape_split: cannot read %s\n", fixturePath.c_str());
    return 1;
  }
  StandInLogger logger;
  if (!logger.bound()) {
    std::fprintf(stderr, "bench_scrape_split: cannot bind a stand-in logger socket\n");
    return 1;
  }
  const std::vector<quenlor::log::SyslogSocket> tries{{SOCK_DGRAM, logger.path()}};

  client = &broker;
  brokers = &urls;
  fixtureBody = &body;
  syslogTries = &tries;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
