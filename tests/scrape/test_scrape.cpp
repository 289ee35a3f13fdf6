// One scrape of /metrics in process: the listing's pages and how they are asked for, the cap on
// scrapes in flight, a client that goes away, the collector's deadline, compressed responses, and
// the status each kind of failure gives.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/fake_broker.hpp"
#include "log/captured_log.hpp"
#include "log/listeners.hpp"
#include "log/process_log.hpp"
#include "scrape/gzip_response.hpp"
#include "scrape/metrics_handler.hpp"

namespace quenlor::scrape {
namespace {

using broker::testing::CannedResponse;
using broker::testing::FakeBroker;
using broker::testing::RecordedRequest;

// The response a handler gives, as a client would see it.
class RecordedResponse final : public http::ResponseWriter {
 public:
  void setStatus(unsigned value) override {
    if (!written) status = value;
  }
  void setHeader(std::string_view name, std::string_view value) override {
    headers.emplace_back(name, value);
  }
  bool write(std::string_view bytes) override {
    written = true;
    ++writes;
    if (body.size() + bytes.size() > takes) return false;  // the client has gone
    body.append(bytes);
    return true;
  }
  void whenClientGone(std::function<void()> then) override { leave = std::move(then); }
  void abandon() override { abandoned = true; }

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }

  unsigned status = 200;
  bool written = false;
  bool abandoned = false;
  int writes = 0;                 // calls that reached this response
  std::size_t takes = SIZE_MAX;   // bytes the client takes before it goes
  std::atomic<bool> gone{false};  // set by the test: the client leaves now
  std::function<void()> leave;    // what the scrape asked to hear then
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string queueName(int i) {
  return "conf_" + std::to_string(1000 + i);
}

std::string metricLine(int i) {
  return "ecallmgr_fs_conferences_shared{conference_name=\"" + queueName(i) + "\", node_name=\"rabbit@h\"} " +
         std::to_string(i % 7) + "\n";
}

// A page of a listing of `total` queues in pages of `size`, as the broker writes it.
std::string listingPage(int page, int total, int size, int pageCount = -1) {
  if (pageCount < 0) pageCount = (total + size - 1) / size;
  std::string body = "{\"filtered_count\":" + std::to_string(total) + ",\"items\":[";
  for (int i = (page - 1) * size; i < std::min(total, page * size); ++i) {
    if (i != (page - 1) * size) body += ',';
    body += "{\"consumers\":" + std::to_string(i % 7) + ",\"name\":\"" + queueName(i) +
            "\",\"node\":\"rabbit@h\"}";
  }
  body += "],\"page\":" + std::to_string(page) + ",\"page_count\":" + std::to_string(pageCount) +
          ",\"page_size\":" + std::to_string(size) + ",\"total_count\":" + std::to_string(total) + "}";
  return body;
}

int pageAsked(const RecordedRequest& request) {
  std::smatch match;
  const std::regex page("[?&]page=([0-9]+)");
  return std::regex_search(request.target, match, page) ? std::stoi(match[1]) : -1;
}

// A gzip body inflated whole; empty with a note when it is not one complete gzip stream.
std::string gunzip(const std::string& packed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "inflateInit2 failed";
  std::string plain(16 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(plain.data());
  stream.avail_out = static_cast<uInt>(plain.size());
  const int result = inflate(&stream, Z_FINISH);
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  plain.resize(stream.total_out);
  inflateEnd(&stream);
  return whole ? plain : "not one complete gzip stream";
}

std::string expectedLines(int from, int to) {
  std::string lines;
  for (int i = from; i < to; ++i) lines += metricLine(i);
  return lines;
}

// One scrape run to its end on a loop of its own, as the server's loop would run it.
class BlockingScrape {
 public:
  static void watchLeaving(RecordedResponse& response, boost::asio::io_context& loop, const bool& done) {
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, std::chrono::milliseconds(5));
    timer->async_wait([&response, &loop, &done, timer](const boost::system::error_code&) {
      if (done) return;
      if (response.gone && response.leave) return std::exchange(response.leave, nullptr)();
      watchLeaving(response, loop, done);
    });
  }

  explicit BlockingScrape(MetricsHandler handler) : handler_(std::move(handler)) {}
  void operator()(http::ResponseWriter& out, const http::Request& request) const {
    boost::asio::io_context loop;
    bool done = false;
    handler_(out, request, loop.get_executor(), [&done] { done = true; });
    // A client that leaves, as the server tells it: on the loop, at once.
    if (auto* recorded = dynamic_cast<RecordedResponse*>(&out)) watchLeaving(*recorded, loop, done);
    // Until the scrape is done: the loop keeps timers of its own (idle connections) beyond it.
    while (!done && loop.run_one() > 0) {
    }
    EXPECT_TRUE(done) << "the scrape never said it was done";
  }

 private:
  MetricsHandler handler_;
};

class Scrape : public ::testing::Test {
 protected:
  Scrape() {
    settings.username = "monitor";
    settings.password = "secret";
    settings.consumer = "conf";
  }
  ~Scrape() override { log::ProcessLog::instance().setDestination(log::standardError()); }

  BlockingScrape handler(const FakeBroker& fake) {
    settings.url = fake.url();
    return BlockingScrape(MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(dir)));
  }

  // The log lines that reached the stand-in logger so far.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    while (auto message = logger.receive(lines.empty() ? 200 : 0)) lines.push_back(*message);
    return lines;
  }

  Settings settings;
  broker::BrokerClient client;
  testing::TempFolder dir;
  log::testing::Listener logger{SOCK_DGRAM, dir / "dev-log"};
  http::Request request;
};

TEST_F(Scrape, EveryPageOnceInOrderWithTheSameRequest) {
  FakeBroker fake([](const RecordedRequest& asked) {
    return CannedResponse{.body = listingPage(pageAsked(asked), 250, 100)};
  });
  RecordedResponse response;
  handler(fake)(response, request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, expectedLines(0, 250));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int page = 1; page <= 3; ++page) {
    EXPECT_EQ(requests[page - 1].target, "/api/queues?page=" + std::to_string(page) + "&name=conf");
    EXPECT_EQ(requests[page - 1].header("authorization"), requests[0].header("authorization"));
  }
}

TEST_F(Scrape, OnePageOfMatchesIsOneRequest) {
  for (int total : {0, 40, 100}) {
    FakeBroker fake(
        [total](const RecordedRequest&) { return CannedResponse{.body = listingPage(1, total, 100)}; });
    RecordedResponse response;
    handler(fake)(response, request);
    EXPECT_EQ(response.body, expectedLines(0, total)) << total;
    EXPECT_EQ(fake.requests().size(), 1u) << total;
  }
}

// What a real broker can't be made to show: how the walk ends on responses that do not add up.
TEST_F(Scrape, TheWalkStopsSafely) {
  struct Case {
    const char* what;
    std::function<std::string(int page)> body;
    std::string lines;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"a cache that responds with page 1 to every page", [](int) { return listingPage(1, 250, 100); },
       expectedLines(0, 100), 2},
      {"page_count grows between pages: the first response bounds the walk",
       [](int page) { return listingPage(page, 500, 100, page == 1 ? 2 : 5); }, expectedLines(0, 200), 2},
      {"page_count shrinks between pages",
       [](int page) { return listingPage(page, 250, 100, page == 1 ? 3 : 1); }, expectedLines(0, 250), 3},
      {"a page without items ends the walk",
       [](int page) {
         return page == 2 ? std::string(R"({"items":[],"page":2,"page_count":3})")
                          : listingPage(page, 300, 100);
       },
       expectedLines(0, 100), 2},
      {"page given as text: no walk",
       [](int) { return std::string(R"({"items":[],"page":"1","page_count":3})"); }, "", 1},
      {"page_count given as a fraction: no walk",
       [](int) { return std::string(R"({"items":[],"page":1,"page_count":3.0})"); }, "", 1},
      {"first response is not page 1: no walk",
       [](int) { return std::string(R"({"items":[],"page":2,"page_count":3})"); }, "", 1},
      {"keys matched like every other key",
       [](int page) {
         std::string body = listingPage(page, 150, 100);
         return std::regex_replace(body, std::regex("\"page\""), "\"PAGE\"");
       },
       expectedLines(0, 150), 2},
  };
  for (const Case& c : cases) {
    FakeBroker fake(
        [&c](const RecordedRequest& asked) { return CannedResponse{.body = c.body(pageAsked(asked))}; });
    RecordedResponse response;
    handler(fake)(response, request);
    EXPECT_EQ(response.status, 200u) << c.what;
    EXPECT_EQ(response.body, c.lines) << c.what;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.what;
  }
}

// A queue that moved to a later page while the walk ran is one series, written once, where it was
// first seen; repeats within the first page are the broker's own and stay.
TEST_F(Scrape, AQueueOnTwoPagesIsWrittenOnce) {
  FakeBroker fake([](const RecordedRequest& asked) {
    const int page = pageAsked(asked);
    // Page 2 starts with the last queue of page 1 again.
    return CannedResponse{.body = page == 1
                                      ? listingPage(1, 150, 100)
                                      : std::regex_replace(listingPage(2, 150, 100), std::regex("\\[\\{"),
                                                           "[{\"consumers\":99,\"name\":\"" + queueName(99) +
                                                               "\",\"node\":\"rabbit@h\"},{")};
  });
  RecordedResponse response;
  handler(fake)(response, request);
  EXPECT_EQ(response.body, expectedLines(0, 150));
}

TEST_F(Scrape, AFailedLaterPageFailsTheScrape) {
  struct Case {
    const char* what;
    CannedResponse page2;
    std::string bodyStart;
  };
  const std::vector<Case> cases = {
      {"closed without a response", {.closeWithoutResponse = true}, "Get \""},
      {"a 500", {.status = 500, .reason = "Internal Server Error", .body = "{}"}, "Get \""},
      {"not JSON", {.body = "<html>busy</html>"}, "the broker's answer is not a queue listing"},
      {"cut short", {.body = "{\"items\":[", .announcedLength = 100}, ""},
  };
  for (const Case& c : cases) {
    FakeBroker fake([&c](const RecordedRequest& asked) {
      return pageAsked(asked) == 2 ? c.page2
                                   : CannedResponse{.body = listingPage(pageAsked(asked), 250, 100)};
    });
    RecordedResponse response;
    handler(fake)(response, request);
    EXPECT_EQ(response.status, 502u) << c.what;
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(response.body.rfind(c.bodyStart, 0), 0u) << c.what << ": " << response.body;
    EXPECT_EQ(response.body.find("ecallmgr"), std::string::npos) << c.what << ": no partial response";
  }
}

TEST_F(Scrape, NoSystemLoggerIs503AndTheBrokerIsNotAsked) {
  FakeBroker fake([](const RecordedRequest&) { return CannedResponse{.body = listingPage(1, 3, 100)}; });
  testing::TempFolder empty;
  settings.url = fake.url();
  const BlockingScrape noLogger(
      MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(empty)));
  RecordedResponse response;
  noLogger(response, request);
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(response.body, "Unix syslog delivery error\n");
  EXPECT_TRUE(fake.requests().empty());
}

// Logging to standard error, no logger is looked for: the scrape gets its response, and its failure lines
// stay with the log's destination rather than a logger connection.
TEST_F(Scrape, StandardErrorTargetNeedsNoSystemLogger) {
  struct Case {
    const char* what;
    CannedResponse response;
    unsigned status;
    std::string logStart;  // the one line the process log gets; empty: none
  };
  const std::vector<Case> cases = {
      {"a listing", {.body = listingPage(1, 3, 100)}, 200u, ""},
      {"a 401", {.status = 401, .reason = "Unauthorized", .body = "{}"}, 502u, "Get \""},
  };
  for (const Case& c : cases) {
    FakeBroker fake([&c](const RecordedRequest&) { return c.response; });
    testing::TempFolder empty;
    auto captured = std::make_shared<log::testing::CapturedLog>();
    log::ProcessLog::instance().setDestination(captured);
    settings.url = fake.url();
    settings.log_target = LogTarget::standardError;
    const BlockingScrape noLogger(
        MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(empty)));
    RecordedResponse response;
    noLogger(response, request);
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(fake.requests().size(), 1u) << c.what;
    const auto lines = captured->lines();
    if (c.logStart.empty()) {
      EXPECT_EQ(response.body, expectedLines(0, 3)) << c.what;
      EXPECT_TRUE(lines.empty()) << c.what;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find(c.logStart), std::string::npos) << c.what << ": " << lines[0];
    }
  }
  EXPECT_TRUE(logLines().empty());
}

// A broker that holds every response until the test lets go, counting who waits.
class HeldBroker {
 public:
  HeldBroker()
      : fake([this](const RecordedRequest& asked) {
          std::unique_lock guard(lock);
          ++waiting;
          changed.notify_all();
          changed.wait_for(guard, std::chrono::seconds(30), [this] { return released; });
          return CannedResponse{.body = listingPage(pageAsked(asked), 3, 100)};
        }) {}
  ~HeldBroker() { release(); }

  bool waitForWaiting(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return waiting >= count; });
  }
  void release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }

  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  FakeBroker fake;
};

// Scrapes on threads of their own, each with its response; joined when the set goes.
class ScrapeThreads {
 public:
  ScrapeThreads(const BlockingScrape& handler, const http::Request& request, int count) {
    for (int i = 0; i < count; ++i) {
      responses.push_back(std::make_unique<RecordedResponse>());
      threads_.emplace_back(
          [&handler, &request, response = responses.back().get()] { handler(*response, request); });
    }
  }
  ~ScrapeThreads() { join(); }
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Scrapes that never share a read, each started once the one before waits at `held`: each
  // collector says it waits half a second less than the one before (all within -scrape.timeout's
  // minute), so none can wait for a read that may end after its own deadline.
  ScrapeThreads(const BlockingScrape& handler, HeldBroker& held, int count) {
    for (int i = 0; i < count; ++i) {
      requests_.push_back(std::make_unique<http::Request>());
      requests_.back()->headers.emplace_back("X-Prometheus-Scrape-Timeout-Seconds",
                                             std::to_string(59.0 - i / 2.0));
      responses.push_back(std::make_unique<RecordedResponse>());
      threads_.emplace_back([&handler, request = requests_.back().get(), response = responses.back().get()] {
        handler(*response, *request);
      });
      if (!held.waitForWaiting(i + 1)) return;
    }
  }

  std::vector<std::unique_ptr<RecordedResponse>> responses;

 private:
  std::vector<std::unique_ptr<http::Request>> requests_;
  std::vector<std::thread> threads_;
};

TEST_F(Scrape, ScrapesBeyondTheCapAreRefusedAtOnce) {
  settings.web_max_requests = 2;
  HeldBroker held;
  BlockingScrape capped = handler(held.fake);
  ScrapeThreads admitted(capped, held, 2);
  ASSERT_TRUE(held.waitForWaiting(2));
  const auto burstStart = std::chrono::steady_clock::now();

  // The cap is full: these are responded to on this thread, before the held ones end.
  for (int i = 0; i < 5; ++i) {
    RecordedResponse refused;
    capped(refused, request);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "too many scrapes in flight (2); try again later\n");
  }
  EXPECT_EQ(held.fake.requests().size(), 2u);

  held.release();
  admitted.join();
  const auto burst = std::chrono::steady_clock::now() - burstStart;
  for (const auto& response : admitted.responses) EXPECT_EQ(response->body, expectedLines(0, 3));

  // A line for the burst, and at most one a second: not one per refusal.
  int refusalLines = 0;
  for (const std::string& line : logLines()) refusalLines += line.find("scrape refused") != std::string::npos;
  EXPECT_GE(refusalLines, 1);
  EXPECT_LE(refusalLines, 1 + std::chrono::duration_cast<std::chrono::seconds>(burst).count());

  // Once the burst has passed the service responds as usual.
  RecordedResponse after;
  capped(after, request);
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, expectedLines(0, 3));
}

TEST_F(Scrape, ZeroLiftsTheCap) {
  settings.web_max_requests = 0;
  HeldBroker held;
  BlockingScrape uncapped = handler(held.fake);
  ScrapeThreads scrapes(uncapped, held, 80);
  EXPECT_TRUE(held.waitForWaiting(80));
  held.release();
  scrapes.join();
  for (const auto& response : scrapes.responses) EXPECT_EQ(response->status, 200u);
}

// A client that went away while the broker keeps it waiting: the scrape stops, responds with nothing,
// closes its broker connection and says so in the log; the next scrape works.
TEST_F(Scrape, AScrapeEndsWithItsClient) {
  for (bool duringBody : {false, true}) {
    FakeBroker fake([duringBody](const RecordedRequest&) {
      return duringBody ? CannedResponse{.body = "{\"items\":[", .announcedLength = 1000, .stallInBody = true}
                        : CannedResponse{.neverRespond = true};
    });
    BlockingScrape scrape = handler(fake);
    RecordedResponse response;
    auto done = std::async(std::launch::async, [&] { scrape(response, request); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    response.gone = true;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << duringBody;
    EXPECT_TRUE(response.abandoned) << duringBody;
    EXPECT_FALSE(response.written) << duringBody;
    EXPECT_TRUE(fake.waitForClientCloses(1, std::chrono::seconds(5))) << duringBody;
    bool logged = false;
    for (const std::string& line : logLines()) {
      logged = logged || std::regex_search(line, std::regex("scrape abandoned: Get \"" + fake.url() +
                                                            "/api/queues\\?page=1&name=conf\""));
    }
    EXPECT_TRUE(logged) << duringBody;

    fake.setResponder([](const RecordedRequest&) { return CannedResponse{.body = listingPage(1, 2, 100)}; });
    RecordedResponse next;
    scrape(next, request);
    EXPECT_EQ(next.body, expectedLines(0, 2)) << duringBody;
  }
}

// With neither option the request is today's; with them every page carries the page size right
// after the page and the columns, and the consumer text (holding "&") still ends the query.
TEST_F(Scrape, PageRequestsCarryTheListingShape) {
  struct Case {
    long pageSize;
    bool columns;
    std::string query;  // after "page=N"
  };
  const std::vector<Case> cases = {
      {0, false, "&name=conf&x=1"},
      {500, false, "&page_size=500&name=conf&x=1"},
      {0, true, "&columns=name,node,consumers,vhost&name=conf&x=1"},
      {2, true, "&page_size=2&columns=name,node,consumers,vhost&name=conf&x=1"},
  };
  settings.consumer = "conf&x=1";
  for (const Case& c : cases) {
    settings.broker_page_size = c.pageSize;
    settings.broker_columns = c.columns;
    FakeBroker fake([](const RecordedRequest& asked) {
      return CannedResponse{.body = listingPage(pageAsked(asked), 5, 2)};
    });
    RecordedResponse response;
    handler(fake)(response, request);
    EXPECT_EQ(response.status, 200u) << c.query;
    EXPECT_EQ(response.body, expectedLines(0, 5)) << c.query;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u) << c.query;
    for (int page = 1; page <= 3; ++page) {
      EXPECT_EQ(requests[page - 1].target, "/api/queues?page=" + std::to_string(page) + c.query) << c.query;
    }
  }
}

// The base address written with a trailing slash asks for the same path as without one.
TEST_F(Scrape, ATrailingSlashOfTheBaseAddressIsNotDoubled) {
  FakeBroker fake([](const RecordedRequest& asked) {
    return CannedResponse{.body = listingPage(pageAsked(asked), 150, 100)};
  });
  for (const std::string suffix : {"/", "/rabbit/"}) {
    settings.url = fake.url() + suffix;
    const BlockingScrape scrape(MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(dir)));
    RecordedResponse response;
    scrape(response, request);
    EXPECT_EQ(response.body, expectedLines(0, 150)) << suffix;
    const auto requests = fake.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].target, suffix + "api/queues?page=1&name=conf");
    EXPECT_EQ(requests.back().target, suffix + "api/queues?page=2&name=conf");
  }
}

// A broker that stalls on one page of three while the collector's clock runs: the scrape responds
// 504 by its deadline, logs one line, and closes the stalled connection; nothing is left running,
// and the next scrape is served as usual.
TEST_F(Scrape, TheCollectorsDeadlineEndsTheScrape) {
  struct Case {
    int stalledPage;
    std::string header;
    std::chrono::milliseconds offset;
    std::string told;  // after the URL
  };
  const std::vector<Case> cases = {
      {2, "10", std::chrono::milliseconds(9'600), "the collector's 10s ran out (page 2 of 3)"},
      {3, "0.75", std::chrono::milliseconds(250), "the collector's 750ms ran out (page 3 of 3)"},
      {1, "0.4", std::chrono::milliseconds(500), "the collector's 400ms ran out"},
  };
  settings.broker_page_size = 100;
  for (const Case& c : cases) {
    settings.scrape_timeout_offset = c.offset;
    FakeBroker fake([&c](const RecordedRequest& asked) {
      if (pageAsked(asked) == c.stalledPage) return CannedResponse{.neverRespond = true};
      return CannedResponse{.body = listingPage(pageAsked(asked), 250, 100)};
    });
    BlockingScrape scrape = handler(fake);
    http::Request timed;
    timed.headers = {{"x-prometheus-scrape-timeout-seconds", c.header}, {"Accept-Encoding", "gzip"}};
    RecordedResponse response;
    auto done = std::async(std::launch::async, [&] { scrape(response, timed); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.header;
    const std::string line = "scrape timed out: Get \"" + fake.url() +
                             "/api/queues?page=" + std::to_string(c.stalledPage) +
                             "&page_size=100&name=conf\": " + c.told;
    EXPECT_EQ(response.status, 504u) << c.header;
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8") << c.header;
    EXPECT_EQ(response.header("Content-Encoding"), "") << c.header;
    EXPECT_EQ(response.body, line + "\n") << c.header;
    EXPECT_FALSE(response.abandoned) << c.header;
    EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(c.stalledPage)) << c.header;
    EXPECT_TRUE(fake.waitForClientCloses(1, std::chrono::seconds(5))) << c.header;
    int told = 0;
    for (const std::string& logged : logLines()) told += logged.find("scrape timed out") != std::string::npos;
    EXPECT_EQ(told, 1) << c.header;
    for (const std::string& logged : logLines()) ADD_FAILURE() << "late line: " << logged;

    fake.setResponder([](const RecordedRequest& asked) {
      return CannedResponse{.body = listingPage(pageAsked(asked), 250, 100)};
    });
    RecordedResponse next;
    scrape(next, timed);
    EXPECT_EQ(next.status, 200u) << c.header;
    EXPECT_EQ(gunzip(next.body), expectedLines(0, 250)) << c.header;
  }
}

// Only a positive decimal number of seconds sets a deadline: with any other header the scrape
// waits for a broker that responds later than that text, read loosely, would allow.
TEST_F(Scrape, AHeaderThatIsNotAPositiveNumberSetsNoDeadline) {
  settings.scrape_timeout_offset = std::chrono::milliseconds(0);
  FakeBroker fake([](const RecordedRequest& asked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return CannedResponse{.body = listingPage(pageAsked(asked), 3, 100)};
  });
  BlockingScrape scrape = handler(fake);
  for (const std::string header : {"0.1s", "1e-1", "-0.1", "0", "0.000", ".", "", "0x1", "abc"}) {
    http::Request timed;
    timed.headers = {{"X-Prometheus-Scrape-Timeout-Seconds", header}};
    RecordedResponse response;
    scrape(response, timed);
    EXPECT_EQ(response.status, 200u) << "[" << header << "]";
    EXPECT_EQ(response.body, expectedLines(0, 3)) << "[" << header << "]";
  }
  for (const std::string& logged : logLines()) ADD_FAILURE() << "unexpected line: " << logged;
}

// gzip for a client that accepts it, q-values honoured; the inflated body is exactly the plain one,
// and the exposition format's type is kept. Without a header the response is as it always was.
TEST_F(Scrape, CompressedWhenTheClientAcceptsGzip) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"Accept-Encoding", "gzip"}}, true},
      {{{"accept-encoding", "GZIP"}}, true},
      {{{"Accept-Encoding", "deflate, gzip;q=0.5, br"}}, true},
      {{{"Accept-Encoding", "gzip;q=0"}}, false},
      {{{"Accept-Encoding", "gzip; q=0.000"}}, false},
      {{{"Accept-Encoding", "*"}}, true},
      {{{"Accept-Encoding", "*;q=0.1"}}, true},
      {{{"Accept-Encoding", "*, gzip;q=0"}}, false},
      {{{"Accept-Encoding", "gzip;q=1, *;q=0"}}, true},
      {{{"Accept-Encoding", "*;q=0"}}, false},
      {{{"Accept-Encoding", "identity"}}, false},
      {{{"Accept-Encoding", ""}}, false},
      {{{"Accept-Encoding", "gzip;q=x"}}, false},
      {{{"Accept-Encoding", "gzipped, xgzip"}}, false},
      {{{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip"}}, true},
  };
  FakeBroker fake([](const RecordedRequest& asked) {
    return CannedResponse{.body = listingPage(pageAsked(asked), 250, 100)};
  });
  BlockingScrape scrape = handler(fake);
  RecordedResponse plain;
  scrape(plain, request);
  ASSERT_EQ(plain.body, expectedLines(0, 250));
  for (const Case& c : cases) {
    const std::string name = c.headers.empty() ? "none" : c.headers.back().second;
    http::Request asked;
    asked.headers = c.headers;
    RecordedResponse response;
    scrape(response, asked);
    EXPECT_EQ(response.status, 200u) << name;
    EXPECT_EQ(response.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << name;
    if (c.gzip) {
      EXPECT_EQ(response.header("Content-Encoding"), "gzip") << name;
      EXPECT_EQ(response.header("Vary"), "Accept-Encoding") << name;
      EXPECT_LT(response.body.size(), plain.body.size() / 4) << name;
      EXPECT_EQ(gunzip(response.body), plain.body) << name;
    } else {
      EXPECT_EQ(response.headers, plain.headers) << name;
      EXPECT_EQ(response.body, plain.body) << name;
    }
  }
}

// A large response goes out compressed piece by piece as it is written, not held until its end; the
// headers are set before the first piece.
TEST(GzipResponse, StreamsAsItIsWritten) {
  RecordedResponse out;
  GzipResponse packed(out);
  std::string text;
  for (int i = 0; i < 20'000; ++i) {
    const std::string line = metricLine(i);
    text += line;
    ASSERT_TRUE(packed.write(line));
  }
  EXPECT_GT(out.writes, 1);
  EXPECT_FALSE(out.body.empty());
  EXPECT_EQ(out.header("Content-Encoding"), "gzip");
  EXPECT_EQ(out.header("Vary"), "Accept-Encoding");
  const std::size_t beforeFinish = out.body.size();
  EXPECT_TRUE(packed.finish());
  EXPECT_GT(out.body.size(), beforeFinish);
  EXPECT_EQ(gunzip(out.body), text);
  EXPECT_FALSE(packed.write("late\n"));
}

// An empty listing is still a whole gzip stream; failures and refusals stay plain text.
TEST_F(Scrape, EmptyAndFailedResponsesUnderGzip) {
  http::Request asked;
  asked.headers = {{"Accept-Encoding", "gzip"}};
  FakeBroker empty([](const RecordedRequest&) { return CannedResponse{.body = listingPage(1, 0, 100)}; });
  RecordedResponse none;
  handler(empty)(none, asked);
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.header("Content-Encoding"), "gzip");
  EXPECT_FALSE(none.body.empty());
  EXPECT_EQ(gunzip(none.body), "");

  FakeBroker failing(
      [](const RecordedRequest&) { return CannedResponse{.status = 401, .reason = "Unauthorized"}; });
  RecordedResponse failed;
  handler(failing)(failed, asked);
  EXPECT_EQ(failed.status, 502u);
  EXPECT_EQ(failed.header("Content-Encoding"), "");
  EXPECT_EQ(failed.header("Vary"), "");
  EXPECT_EQ(failed.body, "Get \"" + failing.url() +
                             "/api/queues?page=1&name=conf\": unexpected status 401 Unauthorized\n");
}

// ---- What a scrape reports when the broker leaves counts out, spreads a name over vhosts, or has
// more than one address.

std::string item(std::string_view name, std::string_view vhost, std::optional<int> consumers,
                 std::string_view node = "rabbit@h") {
  std::string text = "{\"name\":\"" + std::string(name) + "\",\"vhost\":\"" + std::string(vhost) +
                     "\",\"node\":\"" + std::string(node) + "\"";
  if (consumers) text += ",\"consumers\":" + std::to_string(*consumers);
  return text + "}";
}

std::string listingOf(const std::vector<std::string>& items, int page = 1, int pageCount = 1) {
  std::string body = "{\"items\":[";
  for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  return body + "],\"page\":" + std::to_string(page) + ",\"page_count\":" + std::to_string(pageCount) + "}";
}

std::string lineOf(std::string_view name, int consumers, std::string_view vhost = {}) {
  std::string line =
      "ecallmgr_fs_conferences_shared{conference_name=\"" + std::string(name) + "\", node_name=\"rabbit@h\"";
  if (!vhost.empty()) line += ", vhost=\"" + std::string(vhost) + "\"";
  return line + "} " + std::to_string(consumers) + "\n";
}

bool isOverview(const RecordedRequest& asked) {
  return asked.target == "/api/overview";
}

std::size_t overviewsAsked(const FakeBroker& fake) {
  std::size_t asked = 0;
  for (const RecordedRequest& request : fake.requests()) asked += isOverview(request);
  return asked;
}

// A queue the broker lists without a count (its node is down, it is new) has no line, never a 0; the
// broker's overview is asked once to tell that from statistics that are off, and its answer is kept.
TEST_F(Scrape, AQueueWithoutACountHasNoLine) {
  FakeBroker fake([](const RecordedRequest& asked) {
    if (isOverview(asked)) return CannedResponse{.body = R"({"disable_stats":false,"node":"rabbit@h"})"};
    return CannedResponse{.body = listingOf({item("up", "/", 2), item("down", "/", std::nullopt),
                                             item("zero", "/", 0), item("new", "/", std::nullopt)})};
  });
  auto metrics = std::make_shared<exporter_metrics::ExporterMetrics>("1.0", "test");
  settings.url = fake.url();
  const BlockingScrape scrape(
      MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(dir), metrics));
  for (int round = 0; round < 2; ++round) {
    RecordedResponse response;
    scrape(response, request);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body.substr(0, response.body.find("# HELP")), lineOf("up", 2) + lineOf("zero", 0));
    EXPECT_NE(response.body.find("\nquenlor_exporter_queues_uncounted 2\n"), std::string::npos);
  }
  EXPECT_EQ(overviewsAsked(fake), 1u);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);  // once a minute, not once a scrape
  EXPECT_NE(
      lines[0].find("2 queues have no line: the broker lists them without a consumer count (their node is "
                    "down, or they are too new to be counted): \"down\" and \"new\""),
      std::string::npos)
      << lines[0];

  // A listing whose every queue is counted asks no overview at all.
  fake.setResponder(
      [](const RecordedRequest&) { return CannedResponse{.body = listingOf({item("a", "/", 1)})}; });
  const BlockingScrape fresh = handler(fake);
  RecordedResponse counted;
  fresh(counted, request);
  EXPECT_EQ(counted.body, lineOf("a", 1));
  EXPECT_EQ(overviewsAsked(fake), 1u);
}

// With the broker's statistics off no queue has a count: the scrape fails and names the way out,
// rather than answer an empty listing that reads as "no queue matches". An overview that cannot be
// had leaves the queues out as on any other day.
TEST_F(Scrape, StatisticsOffIsAFailureThatSaysSo) {
  const std::string off =
      "the broker's queue listing has no consumer counts: its management statistics are off "
      "(management_agent.disable_metrics_collector); read the counts from each node's Prometheus endpoint "
      "with -broker.metrics-url";
  struct Case {
    const char* what;
    CannedResponse overview;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"statistics off", {.body = R"({"x":{"disable_stats":false},"disable_stats":true})"}, 502u, off + "\n"},
      {"an older broker says nothing", {.body = R"({"management_version":"3.8.0"})"}, 200u, lineOf("b", 1)},
      {"no overview", {.status = 404, .reason = "Not Found", .body = "{}"}, 200u, lineOf("b", 1)},
      {"not JSON", {.body = "<html>"}, 200u, lineOf("b", 1)},
  };
  for (const Case& c : cases) {
    FakeBroker fake([&c](const RecordedRequest& asked) {
      if (isOverview(asked)) return c.overview;
      return CannedResponse{.body = listingOf({item("a", "/", std::nullopt), item("b", "/", 1)})};
    });
    RecordedResponse response;
    handler(fake)(response, request);
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.body, c.body) << c.what;
    bool logged = false;
    for (const std::string& line : logLines()) logged = logged || line.find(off) != std::string::npos;
    EXPECT_EQ(logged, c.status == 502u) << c.what;
  }
}

// Two vhosts' queues of one name are two queues on every page size; with the switch their lines
// differ, without it both are written and the operator is told, once a minute.
TEST_F(Scrape, VhostsKeptApart) {
  const std::vector<std::string> queues = {item("shared", "/", 2), item("shared", "tenant-b", 5),
                                           item("own", "tenant-b", 1)};
  FakeBroker fake([&queues](const RecordedRequest& asked) {
    const int page = pageAsked(asked);
    if (asked.target.find("page_size=1&") == std::string::npos)
      return CannedResponse{.body = listingOf(queues)};
    return CannedResponse{.body = listingOf({queues[static_cast<std::size_t>(page - 1)]}, page, 3)};
  });
  for (const long pageSize : {0L, 1L}) {
    settings.broker_page_size = pageSize;
    for (const bool label : {false, true}) {
      settings.metric_vhost_label = label;
      RecordedResponse response;
      handler(fake)(response, request);
      EXPECT_EQ(response.body, label ? lineOf("shared", 2, "/") + lineOf("shared", 5, "tenant-b") +
                                           lineOf("own", 1, "tenant-b")
                                     : lineOf("shared", 2) + lineOf("shared", 5) + lineOf("own", 1))
          << pageSize << label;
      const auto lines = logLines();
      ASSERT_EQ(lines.size(), label ? 0u : 1u) << pageSize << label;
      if (!label) {
        EXPECT_NE(lines[0].find("queue \"shared\" is listed on vhosts \"/\" and \"tenant-b\" under the same "
                                "labels: -metric.vhost-label tells them apart"),
                  std::string::npos)
            << lines[0];
      }
    }
  }
  // One handler tells it once a minute, however many scrapes see it.
  settings.metric_vhost_label = false;
  const BlockingScrape scrape = handler(fake);
  for (int round = 0; round < 3; ++round) {
    RecordedResponse response;
    scrape(response, request);
  }
  EXPECT_EQ(logLines().size(), 1u);

  // One vhost's listing is asked for by its path.
  settings.broker_page_size = 0;
  settings.broker_vhost = "tenant-b";
  RecordedResponse response;
  handler(fake)(response, request);
  EXPECT_EQ(fake.requests().back().target, "/api/queues/tenant-b?page=1&name=conf");
}

// An address that cannot be reached, or says it cannot serve now, hands the walk to the next one
// from page 1; the one that responded is asked first from then on. An answer such as 401 is final.
TEST_F(Scrape, FailOverToTheNextAddress) {
  boost::asio::io_context unused;
  boost::asio::ip::tcp::acceptor closed(unused, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();  // nothing listens there now; the port is ours and not reused at once

  std::atomic<int> firstStatus{503};
  FakeBroker unavailable([&](const RecordedRequest& asked) {
    if (pageAsked(asked) == 2) return CannedResponse{.status = firstStatus, .reason = "Service Unavailable"};
    return CannedResponse{.body = listingPage(pageAsked(asked), 150, 100)};
  });
  FakeBroker live([](const RecordedRequest& asked) {
    return CannedResponse{.body = listingPage(pageAsked(asked), 150, 100)};
  });
  auto metrics = std::make_shared<exporter_metrics::ExporterMetrics>("1.0", "test");
  settings.url = dead;
  settings.broker_fallback_url = {unavailable.url(), live.url()};
  const BlockingScrape scrape(
      MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(dir), metrics));
  RecordedResponse response;
  scrape(response, request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body.substr(0, response.body.find("# HELP")), expectedLines(0, 150));
  EXPECT_NE(response.body.find("\nquenlor_exporter_broker_failovers_total 2\n"), std::string::npos);
  EXPECT_EQ(unavailable.requests().size(), 2u);  // page 1, then page 2's 503
  EXPECT_EQ(live.requests().size(), 2u);         // from page 1 again
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("fail-over to \"" + unavailable.url() + "\": Get \"" + dead +
                          "/api/queues?page=1&name=conf\": connect to 127.0.0.1:"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("fail-over to \"" + live.url() + "\": Get \"" + unavailable.url() +
                          "/api/queues?page=2&name=conf\": unexpected status 503 Service Unavailable"),
            std::string::npos)
      << lines[1];

  // The next scrape asks the address that responded, and nothing else.
  RecordedResponse next;
  scrape(next, request);
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(live.requests().size(), 4u);
  EXPECT_EQ(unavailable.requests().size(), 2u);
  EXPECT_TRUE(logLines().empty());

  // A refusal is the broker's answer, not an outage: no other address is asked.
  settings.url = unavailable.url();
  settings.broker_fallback_url = {live.url()};
  firstStatus = 401;
  const BlockingScrape refused(MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(dir)));
  RecordedResponse denied;
  refused(denied, request);
  EXPECT_EQ(denied.status, 502u);
  EXPECT_EQ(live.requests().size(), 4u);
}

// A node that accepts and never responds keeps at most half the time left while another address
// is there to ask; the last address has all the rest.
TEST_F(Scrape, AHungAddressLeavesTimeForTheNext) {
  FakeBroker hung([](const RecordedRequest&) { return CannedResponse{.neverRespond = true}; });
  FakeBroker live([](const RecordedRequest&) { return CannedResponse{.body = listingPage(1, 3, 100)}; });
  settings.url = hung.url();
  settings.broker_fallback_url = {live.url()};
  settings.scrape_timeout = std::chrono::seconds(2);
  const BlockingScrape scrape(MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(dir)));
  RecordedResponse response;
  auto done = std::async(std::launch::async, [&] { scrape(response, request); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, expectedLines(0, 3));
  EXPECT_TRUE(hung.waitForClientCloses(1, std::chrono::seconds(5)));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // Half the time left when the scrape began: a little under 1s.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("no response in (9[0-9][0-9]ms|1s)\\s*$"))) << lines[0];
  EXPECT_NE(lines[0].find("fail-over to \"" + live.url() + "\": Get \"" + hung.url() +
                          "/api/queues?page=1&name=conf\": no response in "),
            std::string::npos)
      << lines[0];
}

// A client that does not say how long it waits is held to -scrape.timeout; one that says less is held
// to its own; 0 lifts the limit.
TEST_F(Scrape, TheScrapesOwnDeadline) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::string header;
    std::string told;  // empty: no deadline, the broker's late response is taken
  };
  const std::vector<Case> cases = {
      {std::chrono::milliseconds(300), "", "the scrape's 300ms ran out"},
      {std::chrono::milliseconds(300), "10", "the scrape's 300ms ran out"},
      {std::chrono::seconds(60), "0.8", "the collector's 800ms ran out"},
      {std::chrono::milliseconds(0), "", ""},
  };
  settings.scrape_timeout_offset = std::chrono::milliseconds(500);
  for (const Case& c : cases) {
    settings.scrape_timeout = c.timeout;
    FakeBroker fake([](const RecordedRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return CannedResponse{.body = listingPage(1, 2, 100)};
    });
    http::Request timed;
    if (!c.header.empty()) timed.headers = {{"X-Prometheus-Scrape-Timeout-Seconds", c.header}};
    RecordedResponse response;
    handler(fake)(response, timed);
    if (c.told.empty()) {
      EXPECT_EQ(response.status, 200u);
      EXPECT_EQ(response.body, expectedLines(0, 2));
    } else {
      EXPECT_EQ(response.status, 504u) << c.told;
      EXPECT_EQ(response.body,
                "scrape timed out: Get \"" + fake.url() + "/api/queues?page=1&name=conf\": " + c.told + "\n");
    }
    static_cast<void>(logLines());
  }
}

// ---- Each node's own Prometheus endpoint as the source.

// A node's answer to /metrics/detailed?family=queue_consumer_count, with other families around it.
std::string nodeMetrics(std::string_view node, const std::vector<std::string>& samples) {
  std::string body =
      "# TYPE rabbitmq_detailed_queue_consumers gauge\n"
      "# HELP rabbitmq_detailed_queue_consumers Consumers on a queue\n";
  for (const std::string& sample : samples) body += "rabbitmq_detailed_queue_consumers" + sample + "\n";
  body +=
      "# TYPE rabbitmq_identity_info untyped\n"
      "rabbitmq_identity_info{rabbitmq_node=\"" +
      std::string(node) + "\",rabbitmq_cluster=\"c\",rabbitmq_cluster_permanent_id=\"x\"} 1\n";
  return body;
}

std::string nodeLine(std::string_view name, std::string_view node, int consumers) {
  return "ecallmgr_fs_conferences_shared{conference_name=\"" + std::string(name) + "\", node_name=\"" +
         std::string(node) + "\"} " + std::to_string(consumers) + "\n";
}

// Lines by node name, then as each node served them; the broker's filter rule; a queue two nodes
// both report is written once, from the node that sorts first; a value that is no count has no
// line. The management API is not asked, and no endpoint gets a password by default.
TEST_F(Scrape, NodeEndpointsAreTheSourceWhenGiven) {
  FakeBroker second([](const RecordedRequest&) {
    return CannedResponse{.body = nodeMetrics("rabbit@b", {R"({vhost="/",queue="conf_b1"} 4)",
                                                           R"({queue="CONF_moved",vhost="/"} 7)",
                                                           R"({vhost="/",queue="other"} 9)"})};
  });
  FakeBroker first([](const RecordedRequest&) {
    return CannedResponse{.body =
                              nodeMetrics("rabbit@a", {R"({vhost="/",queue="conf_a1"} 2)",
                                                       R"({vhost="/",queue="CONF_moved"} 1 1700000000000)",
                                                       R"({vhost="/",queue="conf_nan"} NaN)"})};
  });
  FakeBroker management(
      [](const RecordedRequest&) { return CannedResponse{.body = listingPage(1, 3, 100)}; });
  auto metrics = std::make_shared<exporter_metrics::ExporterMetrics>("1.0", "test");
  metrics->expectEndpoints({second.url(), first.url()});
  settings.url = management.url();
  settings.broker_metrics_url = {second.url(), first.url() + "/"};
  const BlockingScrape scrape(
      MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(dir), metrics));
  RecordedResponse response;
  scrape(response, request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body.substr(0, response.body.find("# HELP")), nodeLine("conf_a1", "rabbit@a", 2) +
                                                                       nodeLine("CONF_moved", "rabbit@a", 1) +
                                                                       nodeLine("conf_b1", "rabbit@b", 4));
  EXPECT_NE(response.body.find("\nquenlor_exporter_queues_uncounted 1\n"), std::string::npos);
  EXPECT_TRUE(management.requests().empty());
  for (const FakeBroker* node : {&first, &second}) {
    ASSERT_EQ(node->requests().size(), 1u);
    EXPECT_EQ(node->requests()[0].target, "/metrics/detailed?family=queue_consumer_count");
    EXPECT_FALSE(node->requests()[0].has("authorization"));
  }

  // The next scrape shows how the endpoints' reads went.
  RecordedResponse next;
  scrape(next, request);
  EXPECT_NE(next.body.find("quenlor_exporter_metrics_endpoint_up{url=\"" + second.url() + "\"} 1\n"),
            std::string::npos)
      << next.body;
}

// A node that cannot be read leaves its queues out, and the log names it; when none can be read the
// scrape fails naming each. The vhost option becomes the endpoint's parameter, and the management
// user's credentials go only when the operator says so.
TEST_F(Scrape, ANodeThatCannotBeRead) {
  FakeBroker up([](const RecordedRequest&) {
    return CannedResponse{.body = nodeMetrics("rabbit@a", {R"({vhost="t",queue="conf_1"} 3)"})};
  });
  FakeBroker down([](const RecordedRequest&) {
    return CannedResponse{.status = 503, .reason = "Service Unavailable", .body = "busy"};
  });
  FakeBroker html([](const RecordedRequest&) { return CannedResponse{.body = "<html>not metrics</html>"}; });
  settings.broker_metrics_url = {up.url(), down.url(), html.url()};
  settings.broker_vhost = "t";
  settings.broker_metrics_credentials = true;
  RecordedResponse response;
  handler(up)(response, request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, nodeLine("conf_1", "rabbit@a", 3));
  EXPECT_EQ(up.requests().back().target, "/metrics/detailed?family=queue_consumer_count&vhost=t");
  EXPECT_EQ(up.requests().back().header("authorization"), "Basic bW9uaXRvcjpzZWNyZXQ=");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("1 of 3 nodes' Prometheus endpoints read; not read: \"" + down.url() +
                          "\": Get \"" + down.url() +
                          "/metrics/detailed?family=queue_consumer_count&vhost=t\": unexpected status 503 "
                          "Service Unavailable; \"" +
                          html.url() + "\": Get \""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("not the Prometheus text format"), std::string::npos) << lines[0];

  settings.broker_metrics_url = {down.url(), html.url()};
  settings.broker_metrics_credentials = false;
  RecordedResponse none;
  handler(up)(none, request);
  EXPECT_EQ(none.status, 502u);
  EXPECT_EQ(none.body.rfind("no node's Prometheus endpoint could be read: \"" + down.url() + "\": ", 0), 0u)
      << none.body;
  EXPECT_FALSE(down.requests().back().has("authorization"));
  static_cast<void>(logLines());
}

// A node that never answers costs the scrape no more than its deadline, and the others' lines still
// come; a client that leaves stops every read at once.
TEST_F(Scrape, NodeReadsEndWithTheDeadlineAndTheClient) {
  FakeBroker hung([](const RecordedRequest&) { return CannedResponse{.neverRespond = true}; });
  FakeBroker up([](const RecordedRequest&) {
    return CannedResponse{.body = nodeMetrics("rabbit@a", {R"({vhost="/",queue="conf_1"} 1)"})};
  });
  settings.broker_metrics_url = {hung.url(), up.url()};
  settings.scrape_timeout = std::chrono::milliseconds(500);
  RecordedResponse timed;
  handler(up)(timed, request);
  EXPECT_EQ(timed.status, 200u);
  EXPECT_EQ(timed.body, nodeLine("conf_1", "rabbit@a", 1));
  EXPECT_TRUE(hung.waitForClientCloses(1, std::chrono::seconds(5)));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the scrape's 500ms ran out"), std::string::npos) << lines[0];

  settings.broker_metrics_url = {hung.url(), hung.url()};
  settings.scrape_timeout = std::chrono::seconds(0);
  const BlockingScrape scrape = handler(up);
  RecordedResponse response;
  auto done = std::async(std::launch::async, [&] { scrape(response, request); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  response.gone = true;
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(response.abandoned);
  EXPECT_TRUE(hung.waitForClientCloses(3, std::chrono::seconds(5)));
  static_cast<void>(logLines());
}

// A client that leaves in the middle of a long response did not get it: the scrape counts as
// abandoned, nothing more is made for it, and its connection does not end like a whole response's.
TEST_F(Scrape, AClientThatLeavesDuringTheResponseAbandonsIt) {
  FakeBroker fake([](const RecordedRequest&) { return CannedResponse{.body = listingPage(1, 8000, 8000)}; });
  auto metrics = std::make_shared<exporter_metrics::ExporterMetrics>("1.0", "test");
  settings.url = fake.url();
  const BlockingScrape scrape(
      MetricsHandler(settings, client, "scrape-test", log::testing::sixTries(dir), metrics));
  RecordedResponse leaving;
  leaving.takes = 200 * 1024;
  scrape(leaving, request);
  EXPECT_TRUE(leaving.abandoned);
  EXPECT_LT(leaving.writes, 4000);  // it stopped at the part that failed
  RecordedResponse next;
  scrape(next, request);
  EXPECT_NE(next.body.find("quenlor_exporter_scrapes_total{result=\"ok\"} 0\n"), std::string::npos);
  EXPECT_NE(next.body.find("quenlor_exporter_scrapes_total{result=\"abandoned\"} 1\n"), std::string::npos);
}

// Scrapes on one loop that keeps running on a thread of its own, as the server's loops do, so
// what a scrape leaves behind on its loop (a stopped read that keeps its slot) goes on after it.
class RunningLoop {
 public:
  RunningLoop() : work_(boost::asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}
  ~RunningLoop() {
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  // A scrape started on the loop; its future is ready once it said it is done.
  std::future<void> start(const MetricsHandler& handler, RecordedResponse& out, const http::Request& asked) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    boost::asio::post(loop_, [this, &handler, &out, &asked, finished] {
      handler(out, asked, loop_.get_executor(), [finished] { finished->set_value(); });
    });
    return done;
  }
  // Returns once what the loop had to do now is done, however many times it posts to itself.
  void settle() {
    for (int turn = 0; turn < 8; ++turn) {
      std::promise<void> reached;
      boost::asio::post(loop_, [&reached] { reached.set_value(); });
      reached.get_future().wait();
    }
  }
  // The client of `out` leaves, as the server tells it: on the loop.
  void leave(RecordedResponse& out) {
    boost::asio::post(loop_, [&out] {
      if (out.leave) std::exchange(out.leave, nullptr)();
    });
  }

 private:
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

bool readyWithin(std::future<void>& done, std::chrono::seconds limit) {
  return done.wait_for(limit) == std::future_status::ready;
}

// Scrapes that arrive while a read is in flight wait for it: the broker is asked once, and each
// gets the whole answer. One whose client leaves detaches at once and is abandoned; the others keep
// waiting and the read goes on, its connection open.
TEST_F(Scrape, ConcurrentScrapesShareOneRead) {
  HeldBroker held;
  settings.url = held.fake.url();
  const MetricsHandler scrapes(settings, client, "scrape-test", log::testing::sixTries(dir));
  RunningLoop loop;
  std::vector<std::unique_ptr<RecordedResponse>> responses;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    responses.push_back(std::make_unique<RecordedResponse>());
    done.push_back(loop.start(scrapes, *responses.back(), request));
    if (i == 0) {
      ASSERT_TRUE(held.waitForWaiting(1));
    }
  }
  // Once the loop has settled every scrape waits for the read.
  loop.settle();
  loop.leave(*responses.back());
  ASSERT_TRUE(readyWithin(done.back(), std::chrono::seconds(10)));
  EXPECT_TRUE(responses.back()->abandoned);
  EXPECT_FALSE(responses.back()->written);
  held.release();
  for (std::size_t i = 0; i + 1 < done.size(); ++i) {
    ASSERT_TRUE(readyWithin(done[i], std::chrono::seconds(10))) << i;
    EXPECT_EQ(responses[i]->status, 200u) << i;
    EXPECT_EQ(responses[i]->body, expectedLines(0, 3)) << i;
  }
  EXPECT_EQ(held.fake.requests().size(), 1u);
  EXPECT_FALSE(held.fake.waitForClientCloses(1, std::chrono::milliseconds(200)));
  bool logged = false;
  for (const std::string& line : logLines()) {
    logged = logged ||
             std::regex_search(line, std::regex("scrape abandoned: Get \"" + held.fake.url() +
                                                "/api/queues\\?page=1&name=conf\": the client went away"));
  }
  EXPECT_TRUE(logged);
}

// When the last client leaves, the read stops at once (the broker connection closes), but the
// broker may still be computing the answer: the read keeps the scrape's slot until its deadline, so
// clients that ask and leave never have more requests on the broker than the cap.
TEST_F(Scrape, AReadItsLastClientLeftKeepsItsSlotUntilItsDeadline) {
  FakeBroker fake([](const RecordedRequest&) { return CannedResponse{.neverRespond = true}; });
  settings.url = fake.url();
  settings.web_max_requests = 1;
  settings.scrape_timeout = std::chrono::seconds(2);
  const MetricsHandler scrapes(settings, client, "scrape-test", log::testing::sixTries(dir));
  RunningLoop loop;
  const auto start = std::chrono::steady_clock::now();
  RecordedResponse leaving;
  auto left = loop.start(scrapes, leaving, request);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  loop.leave(leaving);
  ASSERT_TRUE(readyWithin(left, std::chrono::seconds(10)));
  EXPECT_TRUE(leaving.abandoned);
  EXPECT_TRUE(fake.waitForClientCloses(1, std::chrono::seconds(5)));

  fake.setResponder([](const RecordedRequest&) { return CannedResponse{.body = listingPage(1, 2, 100)}; });
  RecordedResponse refused;
  auto answered = loop.start(scrapes, refused, request);
  ASSERT_TRUE(readyWithin(answered, std::chrono::seconds(10)));
  // Still within the stopped read's deadline (a loaded machine may take longer: then it is free).
  if (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(1800)) {
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "too many scrapes in flight (1); try again later\n");
  }
  std::this_thread::sleep_until(start + std::chrono::milliseconds(2200));
  RecordedResponse after;
  auto later = loop.start(scrapes, after, request);
  ASSERT_TRUE(readyWithin(later, std::chrono::seconds(10)));
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, expectedLines(0, 2));
  static_cast<void>(logLines());
}

// What one read holds, and what all reads in flight hold together, are bounded: a listing past
// either bound fails with 502 naming it, whichever source the counts come from.
TEST_F(Scrape, TheByteBudgetsBoundWhatScrapesHold) {
  std::string longNames = "{\"page\":1,\"page_count\":1,\"items\":[";
  for (int i = 0; i < 40; ++i) {
    if (i != 0) longNames += ',';
    longNames += "{\"consumers\":1,\"name\":\"conf_" + std::string(8000, 'x') + std::to_string(i) +
                 "\",\"node\":\"rabbit@h\"}";
  }
  longNames += "]}";
  std::vector<std::string> nodeSamples;
  for (int i = 0; i < 40; ++i)
    nodeSamples.push_back("{vhost=\"/\",queue=\"conf_" + std::string(8000, 'x') + std::to_string(i) +
                          "\"} 1");
  FakeBroker listing([&](const RecordedRequest&) { return CannedResponse{.body = longNames}; });
  FakeBroker node(
      [&](const RecordedRequest&) { return CannedResponse{.body = nodeMetrics("rabbit@a", nodeSamples)}; });
  struct Case {
    long perScrape;
    long inFlight;
    bool nodes;
    std::string message;  // empty: answered
  };
  const std::vector<Case> cases = {
      {0, 0, false, ""},
      {400000, 400000, false, ""},
      {100000, 0, false, "the broker's answer holds more than 100000 bytes of queues (-scrape.max-bytes)\n"},
      {0, 100000, false,
       "the scrapes in flight hold more than 100000 bytes of queues (-scrape.max-bytes-in-flight)\n"},
      {100000, 0, true, "the broker's answer holds more than 100000 bytes of queues (-scrape.max-bytes)"},
  };
  for (const Case& c : cases) {
    settings.scrape_max_bytes = c.perScrape;
    settings.scrape_max_bytes_in_flight = c.inFlight;
    settings.broker_metrics_url = c.nodes ? std::vector<std::string>{node.url()} : std::vector<std::string>{};
    RecordedResponse response;
    handler(listing)(response, request);
    if (c.message.empty()) {
      EXPECT_EQ(response.status, 200u) << c.perScrape;
      EXPECT_EQ(std::count(response.body.begin(), response.body.end(), '\n'), 40) << c.perScrape;
    } else {
      EXPECT_EQ(response.status, 502u) << c.message;
      EXPECT_NE(response.body.find(c.message), std::string::npos) << response.body;
    }
  }
  static_cast<void>(logLines());
}

}  // namespace
}  // namespace quenlor::scrape
