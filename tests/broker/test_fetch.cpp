// fetchQueueListing against fake management APIs on loopback: what reaches the broker, redirects,
// connection reuse, failures and their messages.

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "broker/gzip_stream.hpp"
#include "broker/queue_query.hpp"
#include "fake_broker.hpp"
#include "support/fetch_loop.hpp"
#include "support/pki.hpp"

namespace quenlor::broker {
namespace {

using testing::CannedResponse;
using testing::FakeBroker;
using testing::gzip;
using testing::RecordedRequest;

const std::string listing = R"({"items":[{"consumers":2,"name":"q1","node":"n@h"}]})";

CannedResponse okListing(const RecordedRequest&) {
  return {.body = listing};
}

std::string port(const FakeBroker& broker) {
  return std::to_string(broker.port());
}

// Keeps what reaches it, and how it came.
struct CollectingSink : BodySink {
  std::string body;
  int pieces = 0;
  std::size_t largestPiece = 0;
  Expected<void> consume(std::string_view piece) override {
    body += piece;
    ++pieces;
    largestPiece = std::max(largestPiece, piece.size());
    return {};
  }
};

struct Got {
  Expected<FetchedListing> listing;
  std::string body;  // what reached the sink
};

Got fetch(testing::FetchLoop& loop, BrokerClient& client, const std::string& url,
          const std::string& username = "u", const std::string& password = "p") {
  CollectingSink sink;
  auto fetched = loop.fetch(client, url, username, password, sink);
  return {std::move(fetched), std::move(sink.body)};
}

class Fetch : public ::testing::Test {
 protected:
  BrokerClient client;
  testing::FetchLoop loop;
};

TEST_F(Fetch, SendsExactlyTheDescribedRequest) {
  FakeBroker broker(okListing);
  auto fetched =
      fetch(loop, client, makeUri(broker.url(), "ecallmgr_fs_conferences_shared"), "user", "trumel");
  ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
  EXPECT_EQ(fetched.listing->status, 200);
  EXPECT_EQ(fetched.listing->reason, "OK");
  EXPECT_EQ(fetched.body, listing);
  EXPECT_EQ(fetched.listing->url, broker.url() + "/api/queues?page=1&name=ecallmgr_fs_conferences_shared");

  const auto requests = broker.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.requestLine, "GET /api/queues?page=1&name=ecallmgr_fs_conferences_shared HTTP/1.1");
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "authorization", "accept-encoding"}));
  EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(broker.port()));
  EXPECT_EQ(request.header("authorization"), "Basic dXNlcjp0cnVtZWw=");
  EXPECT_EQ(request.header("accept-encoding"), "gzip");
  EXPECT_FALSE(request.header("user-agent").empty());
  EXPECT_TRUE(request.body.empty());
}

TEST_F(Fetch, SendsThePathAndQueryAsBuilt) {
  FakeBroker broker(okListing);
  struct Case {
    std::string suffix, consumer, target;
  };
  const Case cases[] = {
      {"/", "q", "/api/queues?page=1&name=q"},
      {"/prefix", "q", "/prefix/api/queues?page=1&name=q"},
      {"/prefix/", "q", "/prefix/api/queues?page=1&name=q"},
      {"", "a&x=1", "/api/queues?page=1&name=a&x=1"},
      {"", "a#b c", "/api/queues?page=1&name=a%23b%20c"},
      {"", "", "/api/queues?page=1&name="},
  };
  for (const auto& c : cases) {
    auto fetched = fetch(loop, client, makeUri(broker.url() + c.suffix, c.consumer), "u", "p");
    ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
    EXPECT_EQ(broker.requests().back().target, c.target) << c.suffix << " " << c.consumer;
  }
}

TEST_F(Fetch, AuthenticatesWithTheGivenCredentialsOnly) {
  FakeBroker broker(okListing);
  struct Case {
    std::string userInfo, username, password, authorization;
  };
  const Case cases[] = {
      {"", "", "", "Basic Og=="},
      {"", "a:b", "c", "Basic YTpiOmM="},
      {"alice:secret@", "bob", "pw", "Basic Ym9iOnB3"},  // user information in the URL is not used
  };
  for (const auto& c : cases) {
    auto fetched =
        fetch(loop, client, "http://" + c.userInfo + "127.0.0.1:" + std::to_string(broker.port()) + "/api",
              c.username, c.password);
    ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
    EXPECT_EQ(broker.requests().back().header("authorization"), c.authorization) << c.username;
  }
}

TEST_F(Fetch, HandsOnlyAFinal2xxBodyToTheSinkInOrder) {
  std::string large(300'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  const std::string denied = R"({"error":"not_authorized","reason":"Login failed"})";
  FakeBroker broker([&](const RecordedRequest& request) {
    if (request.target == "/large") return CannedResponse{.body = large};
    if (request.target == "/denied")
      return CannedResponse{.status = 401, .reason = "Unauthorized", .body = denied};
    if (request.target == "/empty") return CannedResponse{.status = 204, .reason = "No Content"};
    if (request.target == "/error")
      return CannedResponse{.status = 500, .reason = "Internal Server Error", .body = "x"};
    if (request.target == "/moved")
      return CannedResponse{.status = 302, .headers = {{"Location", "/large"}}, .body = "redirect body"};
    return CannedResponse{.status = 303, .reason = "See Other", .body = "no location"};
  });
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/large", 200, large}, {"/denied", 401, ""},   {"/empty", 204, ""},
      {"/error", 500, ""},    {"/moved", 200, large}, {"/see-other", 303, ""},  // a 303 without Location
  };
  for (const auto& c : cases) {
    CollectingSink sink;
    auto fetched = loop.fetch(client, broker.url() + c.path, "u", "p", sink);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->status, c.status) << c.path;
    EXPECT_TRUE(sink.body == c.body) << c.path << ": " << sink.body.size() << " bytes";
    if (!c.body.empty()) {
      EXPECT_GT(sink.pieces, 1) << c.path;  // streamed, not handed over whole
    }
  }
  EXPECT_EQ(broker.connections(), 1);  // every dropped body was read to its end
}

TEST_F(Fetch, NamesAStatusOutside2xxAsTheFailure) {
  FakeBroker broker([&](const RecordedRequest&) {
    return CannedResponse{
        .status = 401, .reason = "Unauthorized", .headers = {{"WWW-Authenticate", "Basic realm=\"x\""}}};
  });
  const std::string uri = makeUri(broker.url(), "q");
  auto fetched = fetch(loop, client, uri, "u", "wrong");
  ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
  EXPECT_EQ(unexpectedStatusError(*fetched.listing).message,
            "Get \"" + uri + "\": unexpected status 401 Unauthorized");
}

// The whole way from the wire: the reason in the broker's body follows the status, and a hostile
// reason phrase (terminal escapes, 90 KB) reaches the message quoted and cut.
TEST_F(Fetch, AddsTheBrokersReasonAndQuotesAHostilePhrase) {
  struct Case {
    std::string phrase;
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {"Unauthorized", R"({"error":"not_authorized","reason":"Not management user"})",
       R"(unexpected status 401 Unauthorized: "Not management user")"},
      {"Unauthorized", "", "unexpected status 401 Unauthorized"},
      {"\x1b[2J\x1b]0;owned\x07", R"({"reason":"x"})",
       R"(unexpected status 401 "\x1b[2J\x1b]0;owned\a": "x")"},
      {std::string(90 * 1024, 'A'), "", "unexpected status 401 \"" + std::string(256, 'A') + "\""},
      // A body longer than what is kept of it: the reason in its first bytes still counts.
      {"Unauthorized", R"({"reason":"Not management user","detail":")" + std::string(8000, 'd') + "\"}",
       R"(unexpected status 401 Unauthorized: "Not management user")"},
  };
  for (const Case& c : cases) {
    FakeBroker broker([&c](const RecordedRequest&) {
      return CannedResponse{.status = 401, .reason = c.phrase, .body = c.body};
    });
    const std::string uri = makeUri(broker.url(), "q");
    auto fetched = fetch(loop, client, uri);
    ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
    EXPECT_EQ(unexpectedStatusError(*fetched.listing).message, "Get \"" + uri + "\": " + c.cause);
  }
}

std::string flipped(std::string text, std::size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x01);
  return text;
}

TEST_F(Fetch, InflatesAGzipBodyAndChecksItsEveryMember) {
  const std::string plain = listing + std::string(10000, ' ');
  const std::string packed = gzip(plain);
  const std::size_t trailer = packed.size() - 8;  // CRC-32, then the length
  struct Case {
    std::string name, encoding, body;
    std::string inflated;  // when it succeeds
    std::string failure;   // the message when it fails
    int status = 200;
  };
  const Case cases[] = {
      {"gzip", "GZIP", packed, plain, ""},
      {"legacy name", "x-gzip", packed, plain, ""},
      {"identity", "identity", plain, plain, ""},
      {"two members", "gzip", gzip("ab") + gzip("cd"), "abcd", ""},
      {"empty body", "gzip", "", "", ""},
      {"no trailer", "gzip", packed.substr(0, trailer), "", "unexpected EOF"},
      {"wrong CRC", "gzip", flipped(packed, trailer), "", "gzip: invalid checksum"},
      {"wrong length", "gzip", flipped(packed, trailer + 4), "", "gzip: invalid length"},
      {"cut in the middle", "gzip", packed.substr(0, packed.size() / 2), "", "unexpected EOF"},
      {"garbage after the end", "gzip", packed + "junk", "", "gzip: invalid header"},
      {"half a second member", "gzip", packed + packed.substr(0, 5), "", "unexpected EOF"},
      {"not gzip", "gzip", plain, "", "gzip: invalid header"},
      {"damaged data", "gzip", flipped(packed, 12), "", "gzip: invalid compressed data"},
      {"an encoding not asked for", "br", plain, "", "unsupported Content-Encoding \"br\""},
      // A body that is dropped is not inflated either.
      {"not gzip, status 401", "gzip", plain, "", "", 401},
  };
  for (const auto& c : cases) {
    FakeBroker broker([&](const RecordedRequest&) {
      return CannedResponse{
          .status = c.status, .headers = {{"Content-Encoding", c.encoding}}, .body = c.body};
    });
    const Got fetched = fetch(loop, client, broker.url() + "/api");
    if (c.failure.empty()) {
      ASSERT_TRUE(fetched.listing) << c.name << ": " << fetched.listing.error().message;
      EXPECT_EQ(fetched.listing->status, c.status) << c.name;
      EXPECT_TRUE(fetched.body == c.inflated) << c.name << ": " << fetched.body.size() << " bytes";
    } else {
      ASSERT_FALSE(fetched.listing) << c.name;
      EXPECT_EQ(fetched.listing.error().kind, ErrorKind::broker) << c.name;
      EXPECT_EQ(fetched.listing.error().message, c.failure) << c.name;
    }
  }
}

// Counts what reaches it without keeping it.
struct CountingSink : BodySink {
  std::size_t bytes = 0;
  std::size_t largestPiece = 0;
  bool onlyBlanks = true;
  Expected<void> consume(std::string_view piece) override {
    bytes += piece.size();
    largestPiece = std::max(largestPiece, piece.size());
    onlyBlanks = onlyBlanks && piece.find_first_not_of(' ') == std::string_view::npos;
    return {};
  }
};

TEST_F(Fetch, StreamsAGzipBombInSmallPieces) {
  constexpr std::size_t inflated = 64u << 20;
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string blanks(1u << 20, ' ');
  std::string packed(deflateBound(&stream, static_cast<uLong>(inflated)), '\0');
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  for (std::size_t done = 0; done < inflated; done += blanks.size()) {
    stream.next_in = reinterpret_cast<Bytef*>(blanks.data());
    stream.avail_in = static_cast<uInt>(blanks.size());
    deflate(&stream, done + blanks.size() < inflated ? Z_NO_FLUSH : Z_FINISH);
  }
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  ASSERT_LT(packed.size(), inflated / 500);

  FakeBroker broker([&](const RecordedRequest&) {
    return CannedResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = packed};
  });
  CountingSink sink;
  auto fetched = loop.fetch(client, broker.url() + "/api", "u", "p", sink);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(sink.bytes, inflated);
  EXPECT_TRUE(sink.onlyBlanks);
  EXPECT_LE(sink.largestPiece, GzipStream::pieceSize);
}

// Runs a fetch on its own thread, so that a fetch that never ends fails the test instead of
// hanging it: after the limit the broker drops its connections, which ends any fetch.
Expected<FetchedListing> fetchWithin(FakeBroker& broker,
                                     const std::function<Expected<FetchedListing>()>& run) {
  constexpr std::chrono::seconds limit(20);
  auto running = std::async(std::launch::async, run);
  if (running.wait_for(limit) != std::future_status::ready) {
    broker.closeConnections();
    ADD_FAILURE() << "the fetch did not end within " << limit.count() << " s";
  }
  return running.get();
}

TEST_F(Fetch, StopsWhenTheClientGoesAwayAndClosesTheConnection) {
  struct Case {
    std::string name;
    CannedResponse response;
    std::string path = "/api";
    std::string shownPath = "/api";  // the request the message names
    std::size_t requests = 1;
  };
  const Case cases[] = {
      {"no response at all", {.neverRespond = true}},
      {"half a body, then nothing",
       {.body = std::string(50'000, 'x'), .announcedLength = 100'000, .stallInBody = true}},
      // The redirect's target is the request under way.
      {"after a redirect", {.neverRespond = true}, "/first", "/next", 2},
  };
  for (const auto& c : cases) {
    std::atomic<bool> asked{false};
    FakeBroker broker([&](const RecordedRequest& request) {
      if (request.target == "/first")
        return CannedResponse{.status = 302, .headers = {{"Location", "/next"}}};
      asked = true;
      return c.response;
    });
    // The client goes once the broker has been asked, or, when a body comes, once part of it is in.
    CollectingSink sink;
    const std::function<bool()> gone = [&] {
      return asked.load() && (!c.response.stallInBody || !sink.body.empty());
    };
    const std::string url = "http://mon:secret@127.0.0.1:" + port(broker) + c.path;
    const auto fetched = fetchWithin(broker, [&] { return loop.fetch(client, url, "u", "p", sink, gone); });
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().kind, ErrorKind::cancelled) << c.name;
    const std::string& message = fetched.error().message;
    const std::string head = "Get \"http://mon:***@127.0.0.1:" + port(broker);
    const std::string tail = "\": the client went away before the broker answered";
    ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
    EXPECT_EQ(message.substr(head.size(), message.size() - head.size() - tail.size()), c.shownPath)
        << message;
    EXPECT_EQ(broker.requests().size(), c.requests) << c.name;
    EXPECT_TRUE(broker.waitForClientCloses(1, std::chrono::seconds(10))) << c.name;

    broker.setResponder(okListing);
    const Got next = fetch(loop, client, broker.url() + "/api");
    ASSERT_TRUE(next.listing) << c.name << ": " << next.listing.error().message;
    EXPECT_EQ(next.body, listing) << c.name;
  }
}

// The deadline bounds the whole fetch, redirects included: the transfer stops, its connection is
// closed, and the message names the request that was under way. The handle's next fetch has no
// deadline of its own.
TEST_F(Fetch, StopsAtTheDeadlineAndClosesTheConnection) {
  struct Case {
    std::string name;
    CannedResponse response;
    std::string path = "/api";
    std::string shownPath = "/api";
    std::size_t requests = 1;
  };
  const Case cases[] = {
      {"no response at all", {.neverRespond = true}},
      {"half a body, then nothing",
       {.body = std::string(50'000, 'x'), .announcedLength = 100'000, .stallInBody = true}},
      {"a redirect to a response that never comes", {}, "/first", "/next", 2},
  };
  for (const auto& c : cases) {
    FakeBroker broker([&](const RecordedRequest& asked) {
      if (asked.target == "/first") return CannedResponse{.status = 302, .headers = {{"Location", "/next"}}};
      if (asked.target == "/next") return CannedResponse{.neverRespond = true};
      return c.response;
    });
    CollectingSink sink;
    const FetchDeadline deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(300),
                                 "the collector's 1s ran out"};
    const std::string url = "http://mon:secret@127.0.0.1:" + port(broker) + c.path;
    const auto fetched =
        fetchWithin(broker, [&] { return loop.fetch(client, url, "u", "p", sink, {}, &deadline); });
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().kind, ErrorKind::timedOut) << c.name;
    EXPECT_EQ(fetched.error().message, "Get \"http://mon:***@127.0.0.1:" + port(broker) + c.shownPath +
                                           "\": the collector's 1s ran out")
        << c.name;
    EXPECT_GE(std::chrono::steady_clock::now(), deadline.at) << c.name;
    EXPECT_EQ(broker.requests().size(), c.requests) << c.name;
    EXPECT_TRUE(broker.waitForClientCloses(1, std::chrono::seconds(10))) << c.name;

    broker.setResponder(okListing);
    const Got next = fetch(loop, client, broker.url() + "/api");
    ASSERT_TRUE(next.listing) << c.name << ": " << next.listing.error().message;
    EXPECT_EQ(next.body, listing) << c.name;
  }
}

TEST_F(Fetch, APassedDeadlineAsksNothing) {
  FakeBroker broker(okListing);
  CollectingSink sink;
  const FetchDeadline passed{std::chrono::steady_clock::now(), "the collector's 2.5s ran out"};
  const auto fetched = loop.fetch(client, broker.url() + "/api", "u", "p", sink, {}, &passed);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, ErrorKind::timedOut);
  EXPECT_EQ(fetched.error().message, "Get \"" + broker.url() + "/api\": the collector's 2.5s ran out");
  EXPECT_TRUE(broker.requests().empty());
  // A deadline still ahead changes nothing about a response that comes in time.
  const FetchDeadline ahead{std::chrono::steady_clock::now() + std::chrono::minutes(1), "unused"};
  const auto inTime = loop.fetch(client, broker.url() + "/api", "u", "p", sink, {}, &ahead);
  ASSERT_TRUE(inTime) << inTime.error().message;
  EXPECT_EQ(sink.body, listing);
}

TEST_F(Fetch, FillsInAMissingReasonPhrase) {
  FakeBroker broker([](const RecordedRequest&) { return CannedResponse{.status = 503, .reason = ""}; });
  auto fetched = fetch(loop, client, broker.url() + "/api", "u", "p");
  ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
  EXPECT_EQ(fetched.listing->reason, "Service Unavailable");
}

// Redirects: each fake responds by path; "to:URL" redirects there with the given status.
struct Hop {
  std::string path;
  int status;
  std::string location;  // empty: no Location header
};

FakeBroker::Responder hops(std::vector<Hop> table) {
  return [table = std::move(table)](const RecordedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    for (const Hop& hop : table) {
      if (hop.path != path) continue;
      CannedResponse response{.status = hop.status, .reason = "Moved", .body = "redirect body"};
      if (!hop.location.empty()) response.headers.emplace_back("Location", hop.location);
      return response;
    }
    return CannedResponse{.body = "final " + path};
  };
}

TEST_F(Fetch, FollowsARedirectOnTheSameHostWithAuthorizationAndReferer) {
  FakeBroker broker(hops({{"/api/queues", 302, "/moved/queues?page=1"}, {"/moved/queues", 307, "../last"}}));
  auto fetched = fetch(loop, client, broker.url() + "/api/queues?page=1#frag", "u", "p");
  ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
  EXPECT_EQ(fetched.body, "final /last");
  EXPECT_EQ(fetched.listing->url, broker.url() + "/last");
  const auto requests = broker.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].requestLine, "GET /moved/queues?page=1 HTTP/1.1");
  for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Basic dTpw");
  EXPECT_FALSE(requests[0].has("referer"));
  EXPECT_EQ(requests[1].header("referer"), broker.url() + "/api/queues?page=1");
  EXPECT_EQ(requests[2].header("referer"), broker.url() + "/moved/queues?page=1");
  EXPECT_EQ(requests[2].header("accept-encoding"), "gzip");
  EXPECT_EQ(broker.connections(), 1);
}

TEST_F(Fetch, DropsAuthorizationForAnotherHostAndNeverTakesItBack) {
  FakeBroker first(okListing);
  FakeBroker other(okListing);
  // "localhost" is another host name than "127.0.0.1", although both reach loopback.
  first.setResponder(hops({{"/start", 302, "http://localhost:" + port(other) + "/away"}}));
  other.setResponder(hops({{"/away", 301, first.url() + "/back"}}));
  auto fetched = fetch(loop, client, first.url() + "/start", "u", "p");
  ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
  EXPECT_EQ(fetched.body, "final /back");
  const auto atFirst = first.requests();
  ASSERT_EQ(atFirst.size(), 2u);
  EXPECT_TRUE(atFirst[0].has("authorization"));
  EXPECT_FALSE(atFirst[1].has("authorization"));  // back on the first host: still none
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has("authorization"));
  EXPECT_EQ(other.requests()[0].header("host"), "localhost:" + port(other));
  EXPECT_EQ(other.requests()[0].header("referer"), first.url() + "/start");
}

// A subdomain is another host, and another port another listener: neither gets the password.
TEST_F(Fetch, DropsAuthorizationForASubdomainOrAnotherPort) {
  FakeBroker first(okListing);
  FakeBroker sub(okListing);
  for (const std::string& target :
       {"http://api.localhost:" + port(sub) + "/sub", "http://localhost:" + port(sub) + "/sub"}) {
    first.setResponder(hops({{"/start", 308, target}}));
    auto fetched = fetch(loop, client, "http://localhost:" + port(first) + "/start", "u", "p");
    ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
    EXPECT_EQ(fetched.body, listing);
    ASSERT_FALSE(sub.requests().empty());
    EXPECT_FALSE(sub.requests().back().has("authorization")) << target;
  }
}

TEST_F(Fetch, StopsAfterTenRequests) {
  FakeBroker broker([](const RecordedRequest& request) {
    const int n = std::stoi(request.target.substr(2));
    return CannedResponse{
        .status = 302, .reason = "Found", .headers = {{"Location", "/r" + std::to_string(n + 1)}}};
  });
  auto fetched = fetch(loop, client, broker.url() + "/r1", "u", "p");
  ASSERT_FALSE(fetched.listing);
  EXPECT_EQ(fetched.listing.error().message, "Get \"/r11\": stopped after 10 redirects");
  EXPECT_EQ(broker.requests().size(), 10u);
}

TEST_F(Fetch, FailsOnAnUnparsableLocation) {
  FakeBroker broker(hops({{"/api", 302, "http://[::1/x"}}));
  auto fetched = fetch(loop, client, broker.url() + "/api", "u", "p");
  ASSERT_FALSE(fetched.listing);
  EXPECT_EQ(fetched.listing.error().message.rfind(
                "Get \"" + broker.url() + "/api\": bad Location \"http://[::1/x\": ", 0),
            0u)
      << fetched.listing.error().message;
}

// A Location of any length reaches a message cut to its first 256 bytes, whichever message names it.
TEST_F(Fetch, ALongLocationIsCutInMessages) {
  const std::string path = "/" + std::string(90 * 1024, 'L');
  const std::string shown = path.substr(0, 256) + "...";
  struct Case {
    std::string location;
    std::string message;
  };
  FakeBroker broker(okListing);
  const Case cases[] = {
      {"http://[::1" + path, "bad Location \"http://[::1" + path.substr(0, 256 - 11) + "...\": "},
      {path,
       "Get \"" + broker.url() + shown.substr(0, 256 - broker.url().size()) + "...\": unexpected status 500"},
  };
  for (const Case& c : cases) {
    broker.setResponder([&c](const RecordedRequest& request) {
      if (request.target == "/api")
        return CannedResponse{.status = 302, .reason = "Found", .headers = {{"Location", c.location}}};
      return CannedResponse{.status = 500, .reason = "Internal Server Error"};
    });
    auto fetched = fetch(loop, client, broker.url() + "/api", "u", "p");
    const std::string message =
        fetched.listing ? unexpectedStatusError(*fetched.listing).message : fetched.listing.error().message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message.substr(0, 400);
    EXPECT_LT(message.size(), 700u);
  }
}

TEST_F(Fetch, ReusesOneConnectionAcrossFetches) {
  FakeBroker broker(okListing);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(loop, client, makeUri(broker.url(), "q"), "u", "p").listing);
  EXPECT_EQ(broker.connections(), 1);
  EXPECT_EQ(broker.requests().size(), 3u);
}

TEST_F(Fetch, RecoversWhenTheBrokerClosedAPooledConnection) {
  FakeBroker broker(okListing);
  ASSERT_TRUE(fetch(loop, client, makeUri(broker.url(), "q"), "u", "p").listing);
  broker.closeConnections();
  auto fetched = fetch(loop, client, makeUri(broker.url(), "q"), "u", "p");
  ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
  EXPECT_EQ(fetched.body, listing);
  EXPECT_EQ(broker.connections(), 2);
}

TEST_F(Fetch, ReportsParseFailuresWithoutConnecting) {
  struct Case {
    std::string url, quoted;
  };
  const Case cases[] = {
      {"http://[::1:15672/api/queues?page=1&name=a#b", "http://[::1:15672/api/queues?page=1&name=a"},
      {"http://127.0.0.1:port/api", "http://127.0.0.1:port/api"},
      {"http://h/%zz", "http://h/%zz"},
      {"http://h/a\"b\x01", "http://h/a\\\"b\\x01"},
      // The password stays out of the log even when the URL does not parse.
      {"http://mon:s3cret@127.0.0.1:port/api", "http://mon:***@127.0.0.1:port/api"},
      {"http://mon:a\"b@[::1/api", "http://mon:***@[::1/api"},
  };
  for (const auto& c : cases) {
    auto fetched = fetch(loop, client, c.url, "u", "p");
    ASSERT_FALSE(fetched.listing) << c.url;
    EXPECT_EQ(fetched.listing.error().message.rfind("parse \"" + c.quoted + "\": ", 0), 0u)
        << fetched.listing.error().message;
  }
}

TEST_F(Fetch, ReportsSendingFailuresWithTheMaskedUrl) {
  const testing::ClosedPort closedPort;
  const std::string closed = std::to_string(closedPort.port());
  struct Case {
    std::string url, message;
  };
  const Case cases[] = {
      {"http://user:s3cret@127.0.0.1:" + closed + "/api/queues?page=1&name=q",
       "Get \"http://user:***@127.0.0.1:" + closed +
           "/api/queues?page=1&name=q\": connect to 127.0.0.1:" + closed + ": connection refused"},
      {"ftp://h/api", "Get \"ftp://h/api\": unsupported protocol scheme \"ftp\""},
      // The query URL as built, not as libcurl would write it back.
      {makeUri("http://", "X"), "Get \"http:///api/queues?page=1&name=X\": no host in URL"},
      {makeUri("", "X"), "Get \"/api/queues?page=1&name=X\": unsupported protocol scheme \"\""},
      {"HTTP://nosuch.invalid/api",
       "Get \"http://nosuch.invalid/api\": resolve host nosuch.invalid: no address found"},
  };
  for (const auto& c : cases) {
    auto fetched = fetch(loop, client, c.url, "u", "p");
    ASSERT_FALSE(fetched.listing) << c.url;
    EXPECT_EQ(fetched.listing.error().message.substr(0, c.message.size()), c.message);
  }
}

TEST_F(Fetch, ReportsAConnectionClosedBeforeTheResponse) {
  FakeBroker broker([](const RecordedRequest&) { return CannedResponse{.closeWithoutResponse = true}; });
  auto fetched = fetch(loop, client, broker.url() + "/api", "u", "p");
  ASSERT_FALSE(fetched.listing);
  EXPECT_EQ(fetched.listing.error().message, "Get \"" + broker.url() + "/api\": connection to 127.0.0.1:" +
                                                 port(broker) + " closed before the answer");
}

TEST_F(Fetch, ReportsABodyFailureByItsCauseAlone) {
  FakeBroker shortBody(
      [](const RecordedRequest&) { return CannedResponse{.body = "{\"items\":", .announcedLength = 100}; });
  auto fetched = fetch(loop, client, shortBody.url() + "/api", "u", "p");
  ASSERT_FALSE(fetched.listing);
  EXPECT_EQ(
      fetched.listing.error().message.rfind("body from 127.0.0.1:" + port(shortBody) + " cut short: ", 0), 0u)
      << fetched.listing.error().message;
}

// A TLS listener with a certificate made for this test, which no system authority vouches for.
class UntrustedTlsBroker {
 public:
  UntrustedTlsBroker() {
    const quenlor::testing::Identity identity = quenlor::testing::newIdentity("127.0.0.1");
    tls_.use_certificate_chain(boost::asio::buffer(identity.certPem));
    tls_.use_private_key(boost::asio::buffer(identity.keyPem), boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(context_, tls_);
      boost::system::error_code error;
      acceptor_.accept(stream.lowest_layer(), error);
      if (!error) stream.handshake(boost::asio::ssl::stream_base::server, error);  // the client gives up here
    });
  }
  ~UntrustedTlsBroker() {
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context context_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{context_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(Fetch, RefusesAnUntrustedCertificate) {
  UntrustedTlsBroker broker;
  const std::string url = "https://127.0.0.1:" + std::to_string(broker.port()) + "/api/queues?page=1&name=q";
  auto fetched = fetch(loop, client, url, "u", "p");
  ASSERT_FALSE(fetched.listing);
  const std::string prefix =
      "Get \"" + url + "\": TLS handshake with 127.0.0.1:" + std::to_string(broker.port()) + ": ";
  EXPECT_EQ(fetched.listing.error().message.rfind(prefix, 0), 0u) << fetched.listing.error().message;
  EXPECT_NE(fetched.listing.error().message.find("certificate"), std::string::npos)
      << fetched.listing.error().message;
}

// The environment is read at a client's first fetch, so these set it before making their client.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

TEST(FetchThroughProxy, SendsPlainHttpThroughTheProxyButLoopbackDirect) {
  FakeBroker proxy([](const RecordedRequest&) { return CannedResponse{.body = "from proxy"}; });
  FakeBroker broker(okListing);
  ScopedVariable httpProxy("HTTP_PROXY", "127.0.0.1:" + port(proxy));
  BrokerClient client;
  testing::FetchLoop loop;

  auto viaProxy = fetch(loop, client, "http://broker.invalid:15672/api/queues?page=1&name=q", "u", "p");
  ASSERT_TRUE(viaProxy.listing) << viaProxy.listing.error().message;
  EXPECT_EQ(viaProxy.body, "from proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].requestLine,
            "GET http://broker.invalid:15672/api/queues?page=1&name=q HTTP/1.1");
  EXPECT_EQ(proxy.requests()[0].header("authorization"), "Basic dTpw");

  auto direct = fetch(loop, client, makeUri(broker.url(), "q"), "u", "p");
  ASSERT_TRUE(direct.listing) << direct.listing.error().message;
  EXPECT_EQ(direct.body, listing);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(FetchThroughProxy, KeepsAGivenDefaultPortInTheHostHeader) {
  FakeBroker proxy(okListing);
  ScopedVariable httpProxy("HTTP_PROXY", "127.0.0.1:" + port(proxy));
  BrokerClient client;
  testing::FetchLoop loop;
  for (const std::string host : {"broker.invalid:80", "broker.invalid"}) {
    auto fetched = fetch(loop, client, "http://" + host + "/api", "u", "p");
    ASSERT_TRUE(fetched.listing) << fetched.listing.error().message;
    EXPECT_EQ(proxy.requests().back().header("host"), host);
  }
}

TEST(FetchThroughProxy, RefusesPlainHttpUnderCgi) {
  FakeBroker broker(okListing);
  const testing::ClosedPort proxyPort;
  ScopedVariable httpProxy("http_proxy", "127.0.0.1:" + std::to_string(proxyPort.port()));
  ScopedVariable requestMethod("REQUEST_METHOD", "GET");
  BrokerClient client;
  testing::FetchLoop loop;
  const std::string uri = makeUri(broker.url(), "q");
  auto fetched = fetch(loop, client, uri, "u", "p");
  ASSERT_FALSE(fetched.listing);
  EXPECT_EQ(fetched.listing.error().message,
            "Get \"" + uri + "\": refusing HTTP_PROXY while REQUEST_METHOD is set (CGI environment)");
  EXPECT_EQ(broker.connections(), 0);
}

// The loop's connections: kept between fetches, closed once idle for their limit or when a burst
// left more than the loop keeps, and a TLS handshake that stalls is given up after its own limit.
TEST(LoopConnections, CloseOnceIdleForTheirLimit) {
  FakeBroker broker(okListing);
  BrokerClient client(TransportLimits{.idleConnection = std::chrono::seconds(1)});
  testing::FetchLoop loop;
  ASSERT_TRUE(fetch(loop, client, broker.url() + "/a").listing);
  loop.runFor(std::chrono::milliseconds(500));
  const auto reused = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetch(loop, client, broker.url() + "/b").listing);
  EXPECT_EQ(broker.connections(), 1);
  // The idle time counts from the last fetch, not the first; the loop runs until its timer is done.
  loop.runFor(std::chrono::seconds(5));
  EXPECT_TRUE(broker.waitForClientCloses(1, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - reused, std::chrono::seconds(1));
  ASSERT_TRUE(fetch(loop, client, broker.url() + "/c").listing);
  EXPECT_EQ(broker.connections(), 2);
}

TEST(LoopConnections, KeepOnlyTheirNumberAfterABurst) {
  FakeBroker broker([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the five overlap
    return CannedResponse{.body = listing};
  });
  BrokerClient client(TransportLimits{.keptConnections = 2});
  testing::FetchLoop loop;
  // Five fetches at once on one loop: five connections.
  std::vector<std::unique_ptr<CollectingSink>> sinks;
  std::atomic<int> done{0};  // counted on the loop's thread
  for (int i = 0; i < 5; ++i) {
    sinks.push_back(std::make_unique<CollectingSink>());
    boost::asio::co_spawn(
        loop.context(),
        [&, sink = sinks.back().get()]() -> boost::asio::awaitable<void> {
          auto fetched = co_await client.fetchQueueListing(broker.url() + "/a", "u", "p", *sink);
          EXPECT_TRUE(fetched);
          ++done;
        },
        boost::asio::detached);
  }
  for (int round = 0; round < 200 && done < 5; ++round) loop.runFor(std::chrono::milliseconds(50));
  ASSERT_EQ(done, 5);
  ASSERT_EQ(broker.connections(), 5);
  // Beyond the two kept, the burst's connections closed as their fetches ended.
  ASSERT_TRUE(broker.waitForClientCloses(3, std::chrono::seconds(10))) << broker.clientCloses();
  ASSERT_TRUE(fetch(loop, client, broker.url() + "/b").listing);
  ASSERT_TRUE(fetch(loop, client, broker.url() + "/c").listing);
  EXPECT_EQ(broker.connections(), 5);
  EXPECT_EQ(broker.clientCloses(), 3);
}

TEST(LoopConnections, GiveUpAStalledTlsHandshake) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor silent(context,
                                        {boost::asio::ip::make_address("127.0.0.1"), 0});  // never responds
  BrokerClient client(TransportLimits{.tlsHandshake = std::chrono::milliseconds(300)});
  testing::FetchLoop loop;
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  const auto result = fetch(loop, client, url);
  ASSERT_FALSE(result.listing);
  EXPECT_EQ(result.listing.error().message, "Get \"" + url + "\": TLS handshake with 127.0.0.1:" +
                                                std::to_string(silent.local_endpoint().port()) +
                                                ": timed out after 300ms");
}

}  // namespace
}  // namespace quenlor::broker
