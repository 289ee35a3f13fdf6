// One fetch of a large listing through a counting sink, then the process's peak resident memory:
// what a fetch holds at most while a body streams through it.
//
//   bench_broker_fetch_once LISTING.json   (LISTING.json.gz beside it is served to gzip clients)

#include <sys/resource.h>

#include <cstdio>
#include <string_view>

#include "broker/queue_query.hpp"
#include "private_nginx.hpp"
#include "support/fetch_loop.hpp"

namespace {

struct CountingSink : quenlor::broker::BodySink {
  std::size_t bytes = 0;
  quenlor::Expected<void> consume(std::string_view piece) override {
    bytes += piece.size();
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_broker_fetch_once LISTING.json\n");
    return 2;
  }
  quenlor::broker::BrokerClient client;
  quenlor::bench::PrivateNginx server(argv[1]);
  if (!server.running()) {
    std::fprintf(stderr, "bench_broker_fetch_once: nginx did not start\n");
    return 1;
  }
  CountingSink sink;
  quenlor::broker::testing::FetchLoop loop;
  auto fetched = loop.fetch(client, quenlor::broker::makeUri(server.url(), "q"), "user", "trumel", sink);
  if (!fetched || fetched->status != 200) {
    std::fprintf(stderr, "bench_broker_fetch_once: %s\n",
                 fetched ? "unexpected status" : fetched.error().message.c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("body %zu bytes, peak resident %ld KiB\n", sink.bytes, usage.ru_maxrss);
  return 0;
}
