// The broker query's pure parts: query URL, quoting, reason phrases, URL handling,
// redirect rules and the proxy choice.

#include <gtest/gtest.h>

#include <map>

#include "broker/broker_url.hpp"
#include "broker/error_text.hpp"
#include "broker/gzip_stream.hpp"
#include "broker/proxy_choice.hpp"
#include "broker/query_text.hpp"
#include "broker/queue_query.hpp"
#include "broker/redirect_rules.hpp"
#include "broker/status_reason.hpp"
#include "fake_broker.hpp"

namespace quenlor::broker {
namespace {

// The URL stays as given but for one slash that ends the base path, so it is not doubled; only
// the consumer's bytes that cannot stand in a query are escaped.
TEST(MakeUri, ConcatenatesAndOneTrailingSlashGoes) {
  struct Case {
    std::string url, consumer, expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:15672", "ecallmgr_fs_conferences_shared",
       "http://127.0.0.1:15672/api/queues?page=1&name=ecallmgr_fs_conferences_shared"},
      {"http://h:1/", "q", "http://h:1/api/queues?page=1&name=q"},
      {"http://h/rabbit/", "q", "http://h/rabbit/api/queues?page=1&name=q"},
      {"HTTPS://u:p/w@h/", "q", "HTTPS://u:p/w@h/api/queues?page=1&name=q"},
      {"http://h:1//", "q", "http://h:1//api/queues?page=1&name=q"},
      {"http://h:1/prefix", "q", "http://h:1/prefix/api/queues?page=1&name=q"},
      {"http://h/?x=/", "q", "http://h/?x=//api/queues?page=1&name=q"},
      {"http://h/#/", "q", "http://h/#//api/queues?page=1&name=q"},
      {"http://", "q", "http:///api/queues?page=1&name=q"},
      {"http:///", "q", "http:////api/queues?page=1&name=q"},
      {"/", "q", "//api/queues?page=1&name=q"},
      {"http://h", "a&x=1", "http://h/api/queues?page=1&name=a&x=1"},
      {"http://h", "a#b c%", "http://h/api/queues?page=1&name=a%23b%20c%25"},
      {"http://h", "", "http://h/api/queues?page=1&name="},
      {"", "", "/api/queues?page=1&name="},
  };
  for (const auto& c : cases) EXPECT_EQ(makeUri(c.url, c.consumer), c.expected) << c.url << " " << c.consumer;
}

TEST(MakePageUri, ChangesOnlyThePageNumber) {
  EXPECT_EQ(makePageUri("http://h:1/p", "a&x=1", 1), makeUri("http://h:1/p", "a&x=1"));
  EXPECT_EQ(makePageUri("http://h:1/p", "a&x=1", 2), "http://h:1/p/api/queues?page=2&name=a&x=1");
  EXPECT_EQ(makePageUri("", "", 1234567), "/api/queues?page=1234567&name=");
}

// The page size right after the page, the columns before the name, whose text runs to the end
// as without a shape.
TEST(MakePageUri, ListingShape) {
  struct Case {
    long pageSize;
    bool columns;
    std::string vhost;
    long page;
    std::string consumer, expected;
  };
  const Case cases[] = {
      {500, false, "", 1, "q", "http://h/api/queues?page=1&page_size=500&name=q"},
      {1, false, "", 12, "q", "http://h/api/queues?page=12&page_size=1&name=q"},
      {0, true, "", 1, "q", "http://h/api/queues?page=1&columns=name,node,consumers,vhost&name=q"},
      {500, true, "", 3, "a&b",
       "http://h/api/queues?page=3&page_size=500&columns=name,node,consumers,vhost&name=a&b"},
      {500, true, "", 1, "a#b",
       "http://h/api/queues?page=1&page_size=500&columns=name,node,consumers,vhost&name=a%23b"},
      {0, false, "", 2, "a&b", "http://h/api/queues?page=2&name=a&b"},
      // One vhost's listing: its name is one path segment, whatever bytes it holds.
      {0, false, "/", 1, "q", "http://h/api/queues/%2F?page=1&name=q"},
      {10, false, "tenant-b", 2, "q", "http://h/api/queues/tenant-b?page=2&page_size=10&name=q"},
      {0, false, "a b/?#%\xc3\xa9~._-", 1, "",
       "http://h/api/queues/a%20b%2F%3F%23%25%C3%A9~._-?page=1&name="},
  };
  for (const auto& c : cases) {
    const ListingShape shape{.pageSize = c.pageSize, .columns = c.columns, .vhost = c.vhost};
    EXPECT_EQ(makePageUri("http://h/", c.consumer, c.page, shape), c.expected) << c.expected;
    if (c.page == 1) {
      EXPECT_EQ(makeUri("http://h", c.consumer, shape), c.expected);
    }
  }
  EXPECT_EQ(makeOverviewUri("http://h/rabbit/"), "http://h/rabbit/api/overview");
}

// What the operator meant by a consumer text reaches the broker: a byte that cannot stand in a query
// is escaped, while "&", "=" and escapes already written keep their meaning.
TEST(EncodeQueryText, EscapesOnlyWhatCannotStandInAQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"ecallmgr_fs_conferences_shared", "ecallmgr_fs_conferences_shared"},
      {"", ""},
      {"a&x=1", "a&x=1"},              // the documented way to add a parameter
      {"conf%2Fa%2f", "conf%2Fa%2f"},  // escapes stay as written, either case
      {"a#b", "a%23b"},                // a fragment would cut the query short
      {"conf a", "conf%20a"},
      {"50%", "50%25"},                               // "%" at the end
      {"%4", "%254"},                                 // one digit
      {"%zz%4g%%41", "%25zz%254g%25%41"},             // not hexadecimal; "%%41" keeps its escape
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},  // control bytes, NUL included
      {"caf\xc3\xa9\xff", "caf%C3%A9%FF"},            // UTF-8 and stray high bytes alike
      {"\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {"a+b;c,d:e@f/g?h!$'()*~-._", "a+b;c,d:e@f/g?h!$'()*~-._"},  // may stand in a query as they are
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encodeQueryText(text), encoded) << text;
}

struct KeepingSink : BodySink {
  std::string body;
  Expected<void> consume(std::string_view piece) override {
    body += piece;
    return {};
  }
};

// Inflates `packed` fed in pieces of `step` bytes: the output, or the cause of the failure.
std::string inflateInSteps(const std::string& packed, std::size_t step) {
  GzipStream stream;
  KeepingSink sink;
  for (std::size_t at = 0; at < packed.size(); at += step) {
    auto fed = stream.feed(std::string_view(packed).substr(at, step), sink);
    if (!fed) return "failed: " + fed.error().message;
  }
  auto total = stream.finish();
  if (!total) return "failed: " + total.error().message;
  if (*total != sink.body.size()) return "failed: miscounted";
  return sink.body;
}

TEST(GzipStream, GivesTheSameResultHoweverTheBodyIsCut) {
  std::string large(200'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
  const std::string member = testing::gzip("queue listing");
  const std::pair<std::string, std::string> cases[] = {
      {member, "queue listing"},
      {testing::gzip(large), large},  // more output than one piece from little input
      {member + testing::gzip("") + member, "queue listingqueue listing"},
      {member + "\x1f", "failed: unexpected EOF"},
      {member + "\x1f\x8c", "failed: gzip: invalid header"},
      {member.substr(0, 5), "failed: unexpected EOF"},
  };
  for (const auto& [packed, expected] : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, packed.size()}) {
      EXPECT_TRUE(inflateInSteps(packed, step) == expected)
          << expected.substr(0, 40) << " in steps of " << step;
    }
  }
}

TEST(MaskPassword, HidesThePasswordOfAnyUrlText) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:pw@h:1/p", "http://u:***@h:1/p"},
      {"http://u:p@w@h/p?q@x", "http://u:***@h/p?q@x"},  // the last "@" before the path ends the user part
      {"http://u@h/p", "http://u@h/p"},                  // no password, nothing to hide
      {"http://h/p?x=a:b@c", "http://h/p?x=a:b@c"},      // an "@" after the authority is not user information
      {"http://u:pw@[::1", "http://u:***@[::1"},         // does not parse, still masked
      {"/relative/u:pw@x", "/relative/u:pw@x"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(maskPassword(url), masked) << url;
}

TEST(StandardReason, NamesKnownCodesOnly) {
  EXPECT_EQ(standardReason(200), "OK");
  EXPECT_EQ(standardReason(401), "Unauthorized");
  EXPECT_EQ(standardReason(503), "Service Unavailable");
  EXPECT_EQ(standardReason(599), "Network Connect Timeout Error");  // Beast knows this one
  EXPECT_EQ(standardReason(299), "");
  EXPECT_EQ(standardReason(-1), "");
}

// The reason a management API error body gives, for an operator to read: only the top-level object's
// string "reason" (or "error"), quoted; anything else, however hostile, gives nothing.
TEST(BrokerReason, QuotesTheTopLevelReasonOfAnErrorBody) {
  const std::string longReason(300, 'r');
  // 255 bytes, then a two-byte character that would straddle the cut.
  const std::string straddling = std::string(255, 'x') + "\xc3\xa9tail";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"not_authorized","reason":"Not management user"})", R"("Not management user")"},
      {R"({"reason":"Not management user","error":"not_authorized"})", R"("Not management user")"},
      {R"({"error":"not_authorized"})", R"("not_authorized")"},
      {R"({"error":"Object Not Found","reason":"Not Found"})", R"("Not Found")"},
      {R"( {"reason" : "a \"quoted\" line\nand a tab\t"} )", R"("a \"quoted\" line\nand a tab\t")"},
      {R"({"re\u0061son":"caf\u00e9 \ud83d\udc07"})", "\"caf\xc3\xa9 \xf0\x9f\x90\x87\""},
      {R"({"reason":"lone \udc00 surrogate"})", "\"lone \xef\xbf\xbd surrogate\""},
      {"{\"reason\":\"bad \xff byte\"}", "\"bad \xef\xbf\xbd byte\""},
      {R"({"reason":"first","reason":"last"})", R"("last")"},
      {R"({"reason":"","error":"fallback"})", R"("fallback")"},
      {R"({"reason":null,"error":"fallback"})", R"("fallback")"},
      {R"({"reason":["x"],"error":{"reason":"deep"}})", ""},
      {R"({"nested":{"reason":"deep"},"list":[{"reason":"deeper"}]})", ""},
      {R"({"Reason":"case matters"})", ""},
      {R"({"reason":42})", ""},
      {R"({"reason":""})", ""},
      {R"(["reason","in an array"])", ""},
      {R"("reason")", ""},
      {R"({"reason":"trailing garbage"} x)", ""},
      {R"({"reason":"unterminated object")", ""},
      {R"({"reason":"cut)", ""},
      {"<html><body>401 Unauthorized</body></html>", ""},
      {"", ""},
      {std::string(100000, '['), ""},  // a nesting bomb, refused by the scanner's depth bound
      {std::string("{\"reason\":\"nul\x00\"}", 17), ""},
      {"{\"reason\":\"" + longReason + "\"}", "\"" + std::string(256, 'r') + "\""},
      {"{\"reason\":\"" + straddling + "\"}", "\"" + std::string(255, 'x') + "\""},
      {R"({"reason":"\u0001\u007f"})", R"("\x01\x7f")"},
  };
  for (const auto& [body, reason] : cases) EXPECT_EQ(brokerReason(body), reason) << body.substr(0, 80);
}

// Only the first 64 KiB of a body are read: a reason before that point is found, one after it is not.
TEST(BrokerReason, ReadsOnlyTheFirst64KiB) {
  const std::string padding = "\"pad\":\"" + std::string(70000, 'p') + "\",";
  EXPECT_EQ(brokerReason(R"({"reason":"early",)" + padding + R"("error":"late"})"), R"("early")");
  EXPECT_EQ(brokerReason("{" + padding + R"("reason":"late"})"), "");
  EXPECT_EQ(brokerReason(R"({"reason":"early",)" + padding + "{{{{"), R"("early")");
  // The start of a longer body: what it holds before its end counts, a member it cuts does not.
  EXPECT_EQ(brokerReason(R"({"reason":"early","detail":"ddd)", true), R"("early")");
  EXPECT_EQ(brokerReason(R"({"detail":"d","reason":"ear)", true), "");
  EXPECT_EQ(brokerReason(R"({"reason":"early","detail":"ddd)", false), "");
}

TEST(UnexpectedStatusError, QuotesTheUrlAndNamesTheStatus) {
  EXPECT_EQ(
      unexpectedStatusError({401, "Unauthorized", "http://u:***@h:1/api/queues?page=1&name=x", ""}).message,
      "Get \"http://u:***@h:1/api/queues?page=1&name=x\": unexpected status 401 Unauthorized");
  EXPECT_EQ(unexpectedStatusError({599, "", "http://h/", ""}).message,
            "Get \"http://h/\": unexpected status 599");
}

// The broker's own reason follows the status when its body gives one; a body that gives none
// changes nothing.
TEST(UnexpectedStatusError, AddsTheReasonTheBrokerGives) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"not_authorized","reason":"Not management user"})",
       R"(unexpected status 401 Unauthorized: "Not management user")"},
      {R"({"error":"not_authorized"})", R"(unexpected status 401 Unauthorized: "not_authorized")"},
      {R"({"reason":"a \"quoted\"\nline\u001b[31m"})",
       R"(unexpected status 401 Unauthorized: "a \"quoted\"\nline\x1b[31m")"},
      {"<html><body>401 Unauthorized</body></html>", "unexpected status 401 Unauthorized"},
      {R"({"reason":""})", "unexpected status 401 Unauthorized"},
      {"", "unexpected status 401 Unauthorized"},
  };
  for (const auto& [body, cause] : cases) {
    EXPECT_EQ(unexpectedStatusError({401, "Unauthorized", "http://h/", body}).message,
              "Get \"http://h/\": " + cause)
        << body;
  }
}

// A reason phrase as a peer sent it stays as it is when it is short printable ASCII; anything else
// is quoted and cut, so no peer puts terminal escapes or a line of any length into a message.
TEST(ShownReasonPhrase, QuotesAndCutsWhatIsNotShortPlainText) {
  const std::string longPhrase(90 * 1024, 'x');
  // 255 bytes, then a two-byte character that would straddle the cut.
  const std::string straddling = std::string(255, 'y') + "\xc3\xa9";
  const std::pair<std::string, std::string> cases[] = {
      {"Unauthorized", "Unauthorized"},
      {"Not Found", "Not Found"},
      {"I'm a \"teapot\" \\ 100%", "I'm a \"teapot\" \\ 100%"},  // printable, so as sent
      {std::string(256, 'p'), std::string(256, 'p')},
      {"\x1b[31mRed\x1b[0m", "\"\\x1b[31mRed\\x1b[0m\""},
      {"tab\there", "\"tab\\there\""},
      {"Gel\xc3\xb6scht", "\"Gel\xc3\xb6scht\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {std::string(257, 'p'), "\"" + std::string(256, 'p') + "\""},
      {longPhrase, "\"" + std::string(256, 'x') + "\""},
      {straddling, "\"" + std::string(255, 'y') + "\""},
  };
  for (const auto& [phrase, shown] : cases)
    EXPECT_EQ(shownReasonPhrase(phrase), shown) << phrase.substr(0, 40);
  EXPECT_EQ(unexpectedStatusError({400, "\x1b]0;owned\x07", "http://h/", R"({"reason":"r"})"}).message,
            R"(Get "http://h/": unexpected status 400 "\x1b]0;owned\a": "r")");
}

TEST(BrokerUrl, RejectsWhatDoesNotParseWithAReason) {
  const char* bad[] = {"http://[::1/api",   "http://h/a\x01",  "http://h/%zz/api", "http://h/a%4",
                       "http://h:port/api", "http://h:99999/", "http://a b/"};
  for (const char* text : bad) {
    auto url = BrokerUrl::parse(text);
    ASSERT_FALSE(url) << text;
    EXPECT_FALSE(url.error().message.empty()) << text;
  }
  EXPECT_EQ(BrokerUrl::parse("http://h/%zz").error().message, "invalid URL escape %zz");
  EXPECT_EQ(BrokerUrl::parse("http://h/\x7f").error().message, "invalid control character in URL");
  // The query goes out as it stands: a stray percent sign there is the broker's business.
  EXPECT_TRUE(BrokerUrl::parse("http://h/api/queues?page=1&name=50%"));
}

TEST(BrokerUrl, GivesTheRequestMaskedAndComparableForms) {
  auto url = BrokerUrl::parse("HTTP://alice:s3cret@Broker.Example:8080//api/queues?page=1&name=a#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->requestUrl(), "http://Broker.Example:8080//api/queues?page=1&name=a");
  EXPECT_EQ(url->masked(), "http://alice:***@Broker.Example:8080//api/queues?page=1&name=a#frag");
  EXPECT_EQ(url->comparableHost(), "broker.example");
  EXPECT_EQ(url->hostPort(), "Broker.Example:8080");

  EXPECT_EQ(BrokerUrl::parse("http://bob@h/x")->masked(), "http://bob@h/x");
  EXPECT_EQ(BrokerUrl::parse("http://bob:@h/x")->masked(), "http://bob:***@h/x");
  EXPECT_EQ(BrokerUrl::parse("https://h/x")->port(), 443);
  EXPECT_EQ(BrokerUrl::parse("http://b\xc3\xbc"
                             "cher.example/")
                ->comparableHost(),
            "xn--bcher-kva.example");
  EXPECT_EQ(BrokerUrl::parse("http://[fe80::1%25eth0]:1/")->comparableHost(), "[fe80::1%eth0]");
  EXPECT_EQ(BrokerUrl::parse("http://[::1]:1/")->bareHost(), "::1");
  // libcurl leaves a default port out of its Host header; a URL that gives one keeps it.
  EXPECT_EQ(BrokerUrl::parse("https://[::1]:443/")->hostHeaderWithDefaultPort(), "[::1]:443");
  EXPECT_EQ(BrokerUrl::parse("http://b\xc3\xbc"
                             "cher.example:80/")
                ->hostHeaderWithDefaultPort(),
            "xn--bcher-kva.example:80");
  EXPECT_EQ(BrokerUrl::parse("http://h:8080/")->hostHeaderWithDefaultPort(), "");
  EXPECT_EQ(BrokerUrl::parse("http://h:443/")->hostHeaderWithDefaultPort(), "");
  EXPECT_EQ(BrokerUrl::parse("https://h/")->hostHeaderWithDefaultPort(), "");
}

TEST(BrokerUrl, TellsAnAddressFromAName) {
  const std::pair<const char*, bool> cases[] = {
      {"https://127.0.0.1:15671/", true},
      {"https://10.0.0.5/", true},
      {"https://[::1]:15671/", true},
      {"https://[fe80::1%25eth0]:1/", true},
      {"https://[2001:db8::5]/", true},
      {"https://rabbit1.example.net:15671/", false},
      {"https://localhost/", false},
      {"https://10.0.0.5.example/", false},
      {"https://b\xc3\xbc"
       "cher.example/",
       false},
  };
  for (const auto& [text, address] : cases)
    EXPECT_EQ(BrokerUrl::parse(text)->namesAddress(), address) << text;
}

// A request whose TLS must name the broker: the name in place of the address, nothing else moved;
// the Host header stays the address as the URL writes it.
TEST(BrokerUrl, NamesTheServerInPlaceOfTheAddress) {
  const std::pair<const char*, const char*> urls[] = {
      {"https://u:pw@10.0.0.5:15671/rabbit/api/queues?page=1&name=x#f",
       "https://rabbit1.example.net:15671/rabbit/api/queues?page=1&name=x"},
      {"https://[fe80::1%25eth0]:15671/api", "https://rabbit1.example.net:15671/api"},
      {"https://10.0.0.5/api", "https://rabbit1.example.net/api"},
  };
  for (const auto& [text, named] : urls) {
    auto url = BrokerUrl::parse(text);
    ASSERT_TRUE(url) << text;
    auto request = url->requestUrlNaming("rabbit1.example.net");
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(*request, named);
  }
  EXPECT_FALSE(BrokerUrl::parse("https://10.0.0.5/")->requestUrlNaming("bad name/x"));

  EXPECT_EQ(BrokerUrl::parse("https://10.0.0.5:15671/")->addressHostHeader(), "10.0.0.5:15671");
  EXPECT_EQ(BrokerUrl::parse("https://10.0.0.5:443/")->addressHostHeader(), "10.0.0.5:443");
  EXPECT_EQ(BrokerUrl::parse("https://10.0.0.5/")->addressHostHeader(), "10.0.0.5");
  EXPECT_EQ(BrokerUrl::parse("https://[::1]:15671/")->addressHostHeader(), "[::1]:15671");
}

TEST(BrokerUrl, KeepsAnIpv6ZoneInEveryForm) {
  auto url = BrokerUrl::parse("http://u:pw@[fe80::1%25eth0]:1/a?b");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->requestUrl(), "http://[fe80::1%25eth0]:1/a?b");
  EXPECT_EQ(url->masked(), "http://u:***@[fe80::1%25eth0]:1/a?b");
  auto next = url->resolve("/c");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->requestUrl(), "http://[fe80::1%25eth0]:1/c");
  EXPECT_EQ(url->resolve("http://[fe80::2]:1/c")->requestUrl(), "http://[fe80::2]:1/c");
}

TEST(BrokerUrl, KnowsWhenNoHostIsNamed) {
  EXPECT_TRUE(BrokerUrl::parse("http://h/x")->hasHost());
  EXPECT_FALSE(BrokerUrl::parse("http:///x")->hasHost());
  EXPECT_FALSE(BrokerUrl::parse("http:/x/y")->hasHost());
}

TEST(BrokerUrl, ResolvesLocationValues) {
  auto base = BrokerUrl::parse("http://h:1/a/b?c=d#e");
  ASSERT_TRUE(base);
  const std::map<std::string, std::string> cases = {
      {"/x?y", "http://h:1/x?y"},
      {"x", "http://h:1/a/x"},
      {"../x", "http://h:1/x"},
      {"?q=1", "http://h:1/a/b?q=1"},
      {"//other:2/p", "http://other:2/p"},
      {"https://s/p", "https://s/p"},
      {"#g", "http://h:1/a/b?c=d"},  // only the fragment changes
  };
  for (const auto& [location, expected] : cases) {
    auto next = base->resolve(location);
    ASSERT_TRUE(next) << location;
    EXPECT_EQ(next->requestUrl(), expected) << location;
    EXPECT_TRUE(next->hasHost()) << location;
  }
  EXPECT_FALSE(base->resolve("http://[::1/x"));
}

TEST(RedirectRules, FollowsOnlyRedirectStatusesWithALocation) {
  for (long status : {301L, 302L, 303L, 307L, 308L}) {
    EXPECT_TRUE(isRedirect(status, "/x")) << status;
    EXPECT_FALSE(isRedirect(status, "")) << status;
  }
  for (long status : {200L, 300L, 304L, 305L, 306L, 401L}) EXPECT_FALSE(isRedirect(status, "/x")) << status;
}

// A password goes only where it was first sent: the same scheme, host and port.
TEST(RedirectRules, CarriesAuthorizationToTheSameOriginOnly) {
  const RequestOrigin first{"http", "broker.example", 15672};
  struct Case {
    RequestOrigin target;
    bool carried;
  };
  const Case cases[] = {
      {{"http", "broker.example", 15672}, true},
      {{"http", "api.broker.example", 15672}, false},  // a subdomain is another host
      {{"http", "broker.example", 15673}, false},      // another port, another listener
      {{"https", "broker.example", 15672}, false},     // another scheme
      {{"http", "evilbroker.example", 15672}, false},
      {{"http", "example", 15672}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(carriesAuthorization(first, c.target), c.carried)
        << c.target.scheme << " " << c.target.host << ":" << c.target.port;
  EXPECT_TRUE(carriesAuthorization({"https", "[::1]", 443}, {"https", "[::1]", 443}));
  EXPECT_TRUE(downgrades("https", "http"));
  for (const auto& [from, to] : {std::pair{"http", "https"}, {"http", "http"}, {"https", "https"}})
    EXPECT_FALSE(downgrades(from, to)) << from << " " << to;
}

TEST(RedirectRules, SendsNoRefererFromHttpsToHttp) {
  EXPECT_EQ(refererFor("http", "http://a/x", "http"), "http://a/x");
  EXPECT_EQ(refererFor("http", "http://a/x", "https"), "http://a/x");
  EXPECT_EQ(refererFor("https", "https://a/x", "https"), "https://a/x");
  EXPECT_EQ(refererFor("https", "https://a/x", "http"), std::nullopt);
}

TEST(ProxyEnvironment, PrefersNonEmptyUpperCaseNames) {
  struct Case {
    std::map<std::string, std::string> variables;
    ProxyEnvironment expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"http_proxy", "lower:1"}}, {"lower:1", "", "", false}},
      {{{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:1"}}, {"upper:1", "", "", false}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "lower:1"}}, {"lower:1", "", "", false}},
      {{{"HTTPS_PROXY", "s:1"}, {"https_proxy", "t:1"}, {"no_proxy", "a"}}, {"", "s:1", "a", false}},
      {{{"NO_PROXY", "A"}, {"no_proxy", "b"}, {"REQUEST_METHOD", "GET"}}, {"", "", "A", true}},
      {{{"REQUEST_METHOD", ""}}, {"", "", "", false}},
  };
  for (const auto& c : cases) {
    auto environment = ProxyEnvironment::read([&](const char* name) -> const char* {
      auto found = c.variables.find(name);
      return found == c.variables.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(environment.httpProxy, c.expected.httpProxy);
    EXPECT_EQ(environment.httpsProxy, c.expected.httpsProxy);
    EXPECT_EQ(environment.noProxy, c.expected.noProxy);
    EXPECT_EQ(environment.cgi, c.expected.cgi);
  }
}

TEST(ChooseProxy, FollowsTheEnvironmentRules) {
  using Kind = ProxyChoice::Kind;
  struct Case {
    ProxyEnvironment environment;
    const char* scheme;
    const char* host;
    long port;
    Kind kind;
    const char* proxy;
  };
  const ProxyEnvironment http{"proxy:3128", "", "", false};
  const ProxyEnvironment both{"http://p1:3128", "https://p2:3129", "", false};
  const ProxyEnvironment cgi{"proxy:3128", "sproxy:3129", "", true};
  auto withNoProxy = [](std::string noProxy) {
    return ProxyEnvironment{"p:1", "p:1", std::move(noProxy), false};
  };
  const Case cases[] = {
      {{}, "http", "broker.example", 80, Kind::direct, ""},
      {http, "http", "broker.example", 80, Kind::proxy, "http://proxy:3128"},
      {http, "https", "broker.example", 443, Kind::direct, ""},
      {both, "https", "broker.example", 443, Kind::proxy, "https://p2:3129"},
      {both, "http", "broker.example", 80, Kind::proxy, "http://p1:3128"},
      // localhost and loopback always go direct
      {http, "http", "127.0.0.1", 15672, Kind::direct, ""},
      {http, "http", "127.8.9.10", 15672, Kind::direct, ""},
      {http, "http", "localhost", 15672, Kind::direct, ""},
      {http, "http", "::1", 15672, Kind::direct, ""},
      {http, "http", "::ffff:127.0.0.1", 15672, Kind::direct, ""},
      // under CGI a plain-HTTP proxy is refused whatever the host; HTTPS is unaffected
      {cgi, "http", "127.0.0.1", 15672, Kind::refuse, ""},
      {cgi, "http", "broker.example", 80, Kind::refuse, ""},
      {cgi, "https", "broker.example", 443, Kind::proxy, "http://sproxy:3129"},
      {ProxyEnvironment{"", "s:1", "", true}, "http", "broker.example", 80, Kind::direct, ""},
      // NO_PROXY entries
      {withNoProxy("*"), "http", "broker.example", 80, Kind::direct, ""},
      {withNoProxy("example"), "http", "broker.example", 80, Kind::direct, ""},
      {withNoProxy("broker.example"), "http", "broker.example", 80, Kind::direct, ""},
      {withNoProxy("Broker.Example"), "http", "broker.example", 80, Kind::direct, ""},
      {withNoProxy(" other , broker.example "), "http", "broker.example", 80, Kind::direct, ""},
      {withNoProxy("roker.example"), "http", "broker.example", 80, Kind::proxy, "http://p:1"},
      {withNoProxy(".broker.example"), "http", "broker.example", 80, Kind::proxy, "http://p:1"},
      {withNoProxy(".broker.example"), "http", "api.broker.example", 80, Kind::direct, ""},
      {withNoProxy("*.broker.example"), "http", "api.broker.example", 80, Kind::direct, ""},
      {withNoProxy("broker.example:8080"), "http", "broker.example", 80, Kind::proxy, "http://p:1"},
      {withNoProxy("broker.example:8080"), "http", "broker.example", 8080, Kind::direct, ""},
      {withNoProxy("10.1.2.3"), "http", "10.1.2.3", 80, Kind::direct, ""},
      {withNoProxy("10.1.2.3"), "http", "10.1.2.4", 80, Kind::proxy, "http://p:1"},
      {withNoProxy("10.0.0.0/8"), "http", "10.200.0.1", 80, Kind::direct, ""},
      {withNoProxy("10.0.0.0/8"), "http", "11.0.0.1", 80, Kind::proxy, "http://p:1"},
      {withNoProxy("10.0.0.0/8"), "http", "tenth.example", 80, Kind::proxy, "http://p:1"},
      {withNoProxy("fd00::/8"), "https", "fd12::5", 443, Kind::direct, ""},
      {withNoProxy("2001:db8::1"), "https", "2001:db8::1", 443, Kind::direct, ""},
      {withNoProxy("[2001:db8::1]:443"), "https", "2001:db8::1", 443, Kind::direct, ""},
      {withNoProxy("10.0.0.0/99"), "http", "10.0.0.1", 80, Kind::proxy, "http://p:1"},
  };
  for (const auto& c : cases) {
    const ProxyChoice choice = chooseProxy(c.environment, c.scheme, c.host, c.port);
    EXPECT_EQ(choice.kind, c.kind) << c.scheme << "://" << c.host << ":" << c.port
                                   << " no_proxy=" << c.environment.noProxy;
    EXPECT_EQ(choice.proxy, c.proxy) << c.host;
    EXPECT_EQ(choice.cause.empty(), c.kind != Kind::refuse) << c.host;
  }
}

}  // namespace
}  // namespace quenlor::broker
