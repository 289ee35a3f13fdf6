/*
 * Checks the routing helpers as plain function calls, with no socket or server involved. Most
 * tests walk a table of inputs and expected results, and each table assertion streams its input so
 * a failure names the case. Path cleaning, percent decoding, escaping and target splitting are
 * each tested alone, while the route table is tested by running the handler it finds and seeing
 * which one left its mark. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace quenlor::http {
namespace {

// A final slash survives cleaning, but a final dot segment leaves none: "/metrics//" gives
// "/metrics/", "/metrics/." gives "/metrics". In "/a/b/../../c/./d/" the two ".." remove b and
// then a, leaving "/c/d/". Three dots are an ordinary name.
TEST(CleanPath, FollowsThePathRules) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/./metrics", "/metrics"},
      {"/x/../metrics", "/metrics"},
      {"/../metrics", "/metrics"},
      {"/../../", "/"},
      {"/metrics//", "/metrics/"},
      {"/metrics/", "/metrics/"},
      {"/metrics/.", "/metrics"},
      {"/metrics/..", "/"},
      {"/a/b/../../c/./d/", "/c/d/"},
      {"/a/.../b", "/a/.../b"},
      {"///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  std::string out;
  ASSERT_TRUE(percentDecode("/%6Detrics", out));
  EXPECT_EQ(out, "/metrics");
  // An escaped slash becomes a real separator, and a plus stays a plus, unlike in form data.
  ASSERT_TRUE(percentDecode("/a%2Fb%20c+d", out));
  EXPECT_EQ(out, "/a/b c+d");
  ASSERT_TRUE(percentDecode("/%00", out));
  // The explicit length keeps the NUL byte; built from the literal alone, the expected string
  // would end after the slash.
  EXPECT_EQ(out, std::string("/\0", 2));
  for (const char* broken : {"/%", "/%4", "/%zz", "/%4g", "%"})
    EXPECT_FALSE(percentDecode(broken, out)) << broken;
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/metrics/"), "/metrics/");
  EXPECT_EQ(escapePath("/a-_.~$&+,:;=@b"), "/a-_.~$&+,:;=@b");
  EXPECT_EQ(escapePath("/a b?c#d%e\"<>"), "/a%20b%3Fc%23d%25e%22%3C%3E");
  EXPECT_EQ(escapePath("/caf\xC3\xA9"), "/caf%C3%A9");
}

TEST(EscapeHtml, EscapesMarkupCharacters) {
  // An ampersand replaced after the other characters would turn "&lt;" into "&amp;lt;".
  EXPECT_EQ(escapeHtml("/a&b<c>\"'"), "/a&amp;b&lt;c&gt;&#34;&#39;");
}

TEST(SplitTarget, OriginAndAbsoluteForms) {
  const struct {
    std::string target;
    bool valid;
    std::string path, query;
    // Tells "/metrics?" from "/metrics", since both have an empty query.
    bool hasQuery;
  } cases[] = {
      {"/metrics", true, "/metrics", "", false},
      {"/metrics?x=1", true, "/metrics", "x=1", true},
      {"/metrics?", true, "/metrics", "", true},
      {"//metrics?a=b?c", true, "//metrics", "a=b?c", true},
      {"http://example.com/metrics?x", true, "/metrics", "x", true},
      {"http://example.com:9201", true, "", "", false},
      {"https://example.com?q", true, "", "q", true},
      {"*", false, "", "", false},
      {"example.com:443", false, "", "", false},
      {"metrics", false, "", "", false},
      {"://x/y", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto parts = splitTarget(c.target);
    ASSERT_EQ(parts.has_value(), c.valid) << c.target;
    // A refused target has no parts to compare.
    if (!parts) continue;
    EXPECT_EQ(parts->path, c.path) << c.target;
    EXPECT_EQ(parts->query, c.query) << c.target;
    EXPECT_EQ(parts->hasQuery, c.hasQuery) << c.target;
  }
}

TEST(RouteTable, ExactWinsOverSubtreeAndLongestSubtreeWins) {
  // The handlers capture this by reference, so it must outlive every call to them.
  std::string hit;
  RouteTable routes;
  routes.handleSubtree("/", [&](ResponseWriter&, const Request&) { hit = "root"; });
  routes.handleExact("/metrics", [&](ResponseWriter&, const Request&) { hit = "metrics"; });
  routes.handleSubtree("/static/", [&](ResponseWriter&, const Request&) { hit = "static"; });
  const struct {
    std::string path, expected;
  } cases[] = {
      {"/", "root"},          {"/metrics", "metrics"},   {"/metrics/", "root"}, {"/metricsx", "root"},
      {"/static/", "static"}, {"/static/a/b", "static"}, {"/static", "root"},
  };
  Request request;
  for (const auto& c : cases) {
    const RouteTable::Route* route = routes.find(c.path);
    // Stops the test here, because the route is dereferenced below.
    ASSERT_NE(route, nullptr) << c.path;
    struct NullWriter : ResponseWriter {
      void setStatus(unsigned) override {}
      void setHeader(std::string_view, std::string_view) override {}
      bool write(std::string_view) override { return true; }
      void whenClientGone(std::function<void()>) override {}
      void abandon() override {}
    } out;
    route->handler(out, request);
    EXPECT_EQ(hit, c.expected) << c.path;
  }
  EXPECT_EQ(RouteTable().find("/"), nullptr);
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The last second of a leap day; one more would be 1 March.
  EXPECT_EQ(httpDate(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
}

}  // namespace
}  // namespace quenlor::http
