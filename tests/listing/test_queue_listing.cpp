#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "listing/metric_line.hpp"
#include "listing/queue_listing.hpp"

namespace quenlor::listing {
namespace {

enum class Verdict { ok, typeError, syntaxError };

std::string line(const std::string& name, const std::string& node, long long consumers) {
  return "ecallmgr_fs_conferences_shared{conference_name=\"" + name + "\", node_name=\"" + node + "\"} " +
         std::to_string(consumers);
}
const std::string emptyLine = line("", "", 0);

// U+FFFD, as often as bytes were replaced.
std::string replacements(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\xEF\xBF\xBD";
  return text;
}

std::vector<std::string> linesOf(const Response& response) {
  std::vector<std::string> lines;
  for (const QueueItem& item : response.Items) lines.push_back(formatMetricLine(item));
  return lines;
}

Verdict verdictOf(const DecodedListing& decoded) {
  if (!decoded.error) return Verdict::ok;
  return decoded.syntaxError ? Verdict::syntaxError : Verdict::typeError;
}

struct Case {
  const char* what;
  std::string body;
  Verdict verdict;
  std::vector<std::string> lines;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class DecodeTable : public testing::TestWithParam<Case> {};

TEST_P(DecodeTable, LinesAndVerdict) {
  const Case& c = GetParam();
  const DecodedListing decoded = decodeQueueListing(c.body);
  EXPECT_EQ(verdictOf(decoded), c.verdict) << (decoded.error ? decoded.error->message : "no error");
  EXPECT_EQ(linesOf(decoded.response), c.lines);
}

const std::string item1 = R"({"name":"q1","node":"n1","consumers":1})";

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeTable,
    testing::Values(
        // The body as a whole.
        Case{"empty body", "", Verdict::syntaxError, {}},
        Case{"white space only", " \t\r\n", Verdict::syntaxError, {}}, Case{"null", "null", Verdict::ok, {}},
        Case{"null in white space", " \n null\t", Verdict::ok, {}},
        Case{"empty object", "{}", Verdict::ok, {}},
        Case{"no items key", R"({"page":1,"total":[1,{"a":null}],"x":"y","items_x":[{}]})", Verdict::ok, {}},
        Case{"items null", R"({"items":null})", Verdict::ok, {}},
        Case{"items empty", R"({"items":[]})", Verdict::ok, {}},
        Case{"items a number", R"({"items":5})", Verdict::typeError, {}},
        Case{"items holding null", R"({"items":[null]})", Verdict::ok, {emptyLine}},
        Case{"items holding 5", R"({"items":[5]})", Verdict::typeError, {emptyLine}},
        Case{"items holding a string and an object",
             R"({"items":["q",{"name":"b"}]})",
             Verdict::typeError,
             {emptyLine, line("b", "", 0)}},
        Case{"bare array of queues", "[" + item1 + "]", Verdict::typeError, {}},
        Case{"bare string", R"("x")", Verdict::typeError, {}},
        Case{"bare number", "5", Verdict::typeError, {}}, Case{"bare true", "true", Verdict::typeError, {}},
        Case{"second object after the first", R"({"items":[)" + item1 + "]} {}", Verdict::syntaxError, {}},
        Case{"comma after the object", R"({"items":[)" + item1 + "]},", Verdict::syntaxError, {}},
        Case{"syntax error after a complete item",
             R"({"items":[)" + item1 + R"(],"x":tru})",
             Verdict::syntaxError,
             {}},
        Case{"truncated", R"({"items":[)" + item1, Verdict::syntaxError, {}},
        Case{"byte-order mark", "\xEF\xBB\xBFnull", Verdict::syntaxError, {}},
        Case{"form feed is not white space", "\f{}", Verdict::syntaxError, {}},
        Case{"white space everywhere",
             " {\n\t\"items\" : [ { \"name\" : \"a\" ,\r\n \"consumers\" : 2 } ] } ",
             Verdict::ok,
             {line("a", "", 2)}},
        Case{"order of keys and of items",
             R"({"x":{"items":[1]},"items":[{"consumers":2,"node":"n","name":"b"},{"node":"m","name":"a"}]})",
             Verdict::ok,
             {line("b", "n", 2), line("a", "m", 0)}},
        Case{"missing keys",
             R"({"items":[{"name":"q"},{"node":"n"},{"consumers":7},{}]})",
             Verdict::ok,
             {line("q", "", 0), line("", "n", 0), line("", "", 7), emptyLine}},

        // Consumers.
        Case{"consumers in range",
             R"({"items":[{"consumers":-2},{"consumers":9223372036854775807},)"
             R"({"consumers":-9223372036854775808},{"consumers":-0},{"consumers":0}]})",
             Verdict::ok,
             {line("", "", -2), line("", "", 9223372036854775807LL),
              "ecallmgr_fs_conferences_shared{"
              "conference_name=\"\", node_name=\"\"} -9223372036854775808",
              emptyLine, emptyLine}},
        Case{"consumers just beyond the range",
             R"({"items":[{"consumers":9223372036854775808}]})",
             Verdict::typeError,
             {emptyLine}},
        Case{"consumers below the range",
             R"({"items":[{"consumers":-9223372036854775809}]})",
             Verdict::typeError,
             {emptyLine}},
        Case{
            "consumers with a fraction", R"({"items":[{"consumers":2.0}]})", Verdict::typeError, {emptyLine}},
        Case{"consumers with an exponent",
             R"({"items":[{"consumers":1e2}]})",
             Verdict::typeError,
             {emptyLine}},
        Case{"consumers as a string", R"({"items":[{"consumers":"3"}]})", Verdict::typeError, {emptyLine}},
        Case{"consumers as an object",
             R"({"items":[{"consumers":{"n":3}}]})",
             Verdict::typeError,
             {emptyLine}},
        Case{"consumers null keeps the value",
             R"({"items":[{"consumers":4,"consumers":null}]})",
             Verdict::ok,
             {line("", "", 4)}},
        Case{"consumers of the wrong type keep the value",
             R"({"items":[{"consumers":4,"consumers":2.5}]})",
             Verdict::typeError,
             {line("", "", 4)}},
        Case{"type errors do not stop decoding",
             R"({"items":[{"consumers":true,"name":"a"},{"consumers":3}],"items_after":1})",
             Verdict::typeError,
             {line("a", "", 0), line("", "", 3)}},

        // Names and nodes.
        Case{"name twice, the later wins",
             R"({"items":[{"name":"a","name":"b"}]})",
             Verdict::ok,
             {line("b", "", 0)}},
        Case{"name then null", R"({"items":[{"name":"a","name":null}]})", Verdict::ok, {line("a", "", 0)}},
        Case{"name then a number",
             R"({"items":[{"name":"a","name":5}]})",
             Verdict::typeError,
             {line("a", "", 0)}},
        Case{"node as an array",
             R"({"items":[{"node":["a"],"name":"b"}]})",
             Verdict::typeError,
             {line("b", "", 0)}},

        // Key spellings.
        Case{"capitalised keys",
             R"({"Items":[{"Consumers":3,"NAME":"a","Node":"n"}]})",
             Verdict::ok,
             {line("a", "n", 3)}},
        Case{"mixed-case keys",
             R"({"iTeMs":[{"cOnSuMeRs":3,"nAmE":"a","NODE":"n"}]})",
             Verdict::ok,
             {line("a", "n", 3)}},
        Case{"escaped keys",
             R"({"\u0069tems":[{"\u006eame":"a","consumer\u0073":1}]})",
             Verdict::ok,
             {line("a", "", 1)}},
        Case{"long s folds to s",
             "{\"item\xC5\xBF\":[{\"con\\u017Fumers\":2}]}",
             Verdict::ok,
             {line("", "", 2)}},
        Case{"dotted and dotless i do not fold to i",
             R"({"\u0130tems":[{}],"\u0131tems":[{}]})",
             Verdict::ok,
             {}},
        Case{"Kelvin sign is no letter of these keys",
             R"({"items":[{"\u212Aname":"a","nam\u212A":"b"}]})",
             Verdict::ok,
             {emptyLine}},
        Case{"near misses",
             R"({"items":[{"names":"a","nam":"b","name ":"c","consumer":1}]})",
             Verdict::ok,
             {emptyLine}},

        // More than one Items key.
        Case{"later array fills over the earlier one",
             R"({"items":[{"name":"a","consumers":1},{"name":"b","consumers":2}],"Items":[{"consumers":5}]})",
             Verdict::ok,
             {line("a", "", 5)}},
        Case{"positions cut off come back with their values",
             R"({"items":[{"name":"a"},{"name":"b"}],"items":[{"node":"x"}],"items":[{},{"node":"y"},{}]})",
             Verdict::ok,
             {line("a", "x", 0), line("b", "y", 0), emptyLine}},
        Case{"an empty array clears",
             R"({"items":[{"name":"a"}],"items":[],"items":[{}]})",
             Verdict::ok,
             {emptyLine}},
        Case{
            "null clears", R"({"items":[{"name":"a"}],"items":null,"items":[{}]})", Verdict::ok, {emptyLine}},
        Case{"a wrong type keeps the list",
             R"({"items":[{"name":"a"}],"items":"x"})",
             Verdict::typeError,
             {line("a", "", 0)}},

        // String decoding.
        Case{"simple escapes",
             R"({"items":[{"name":"a\/b\b\f\r\tc"}]})",
             Verdict::ok,
             {line("a/b\b\f\r\tc", "", 0)}},
        Case{"unicode escapes",
             R"({"items":[{"name":"\u00e9\u20AC\u0000"}]})",
             Verdict::ok,
             {line(std::string("\xC3\xA9\xE2\x82\xAC\0", 6), "", 0)}},
        Case{"surrogate pair",
             R"({"items":[{"name":"\ud83d\ude00"}]})",
             Verdict::ok,
             {line("\xF0\x9F\x98\x80", "", 0)}},
        Case{"unpaired surrogates",
             R"({"items":[{"name":"\ud800x","node":"\udc00"},{"name":"\ud800\ud83d\ude00\ud800"}]})",
             Verdict::ok,
             {line("\xEF\xBF\xBDx", "\xEF\xBF\xBD", 0),
              line("\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD", "", 0)}},
        Case{"invalid UTF-8 replaced per byte",
             "{\"items\":[{\"name\":\"a\xFF"
             "b\",\"node\":\"\xC0\xAF\xED\xA0\x80\"},{\"name\":\"\xE2\x82\"}]}",
             Verdict::ok,
             {line("a" + replacements(1) + "b", replacements(5), 0), line(replacements(2), "", 0)}},
        Case{"valid UTF-8 passes",
             "{\"items\":[{\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"}]}",
             Verdict::ok,
             {line("caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F", "", 0)}},
        Case{"invalid UTF-8 in skipped values",
             "{\"x\":\"\xFF\xFE\",\"\xC0\":1,\"items\":[]}",
             Verdict::ok,
             {}},
        Case{"quote, backslash and line feed in a name are escaped",
             R"({"items":[{"name":"a\"b\\c\nd} 9\nx{","node":"n","consumers":1}]})",
             Verdict::ok,
             {R"(ecallmgr_fs_conferences_shared{conference_name="a\"b\\c\nd} 9\nx{", node_name="n"} 1)"}},

        // Raw control bytes.
        Case{"control byte in a name", "{\"items\":[{\"name\":\"a\x01\"}]}", Verdict::syntaxError, {}},
        Case{"tab in a skipped string", "{\"items\":[],\"x\":\"a\tb\"}", Verdict::syntaxError, {}},
        Case{"line feed in a key", "{\"ite\nms\":[]}", Verdict::syntaxError, {}},
        Case{"NUL outside strings", std::string("{\"items\":[]}\0", 13), Verdict::syntaxError, {}}));

// Number, literal, string and structure grammar, checked in every place a value can stand: the verdict is
// a syntax error exactly when the value is not JSON.
struct ValueCase {
  const char* value;
  bool valid;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.value;
}

class ValueGrammar : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueGrammar, SameVerdictInEveryPlace) {
  const ValueCase& c = GetParam();
  const std::vector<std::string> places = {"%",
                                           "[%]",
                                           R"({"x":%})",
                                           R"({"items":%})",
                                           R"({"items":[%]})",
                                           R"({"items":[{"name":%}]})",
                                           R"({"items":[{"consumers":%}]})",
                                           R"({"items":[{"x":[{"y":%}]}]})"};
  for (const std::string& place : places) {
    std::string body = place;
    body.replace(body.find('%'), 1, c.value);
    const DecodedListing decoded = decodeQueueListing(body);
    EXPECT_EQ(decoded.syntaxError, !c.valid) << body;
    EXPECT_EQ(decoded.error.has_value(), decoded.syntaxError || verdictOf(decoded) == Verdict::typeError);
    if (decoded.syntaxError) {
      EXPECT_TRUE(decoded.response.Items.empty()) << body;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueGrammar,
    testing::Values(
        ValueCase{"0", true}, ValueCase{"-0", true}, ValueCase{"12", true}, ValueCase{"-1.5e+3", true},
        ValueCase{"1E-2", true}, ValueCase{"0.0e0", true}, ValueCase{"1e400", true},
        ValueCase{"123456789012345678901234567890", true}, ValueCase{"01", false}, ValueCase{"-01", false},
        ValueCase{"1.", false}, ValueCase{".5", false}, ValueCase{"+1", false}, ValueCase{"-", false},
        ValueCase{"1e", false}, ValueCase{"1e+", false}, ValueCase{"0x1", false}, ValueCase{"1.e2", false},
        ValueCase{"- 1", false}, ValueCase{"Infinity", false}, ValueCase{"NaN", false},
        ValueCase{"true", true}, ValueCase{"false", true}, ValueCase{"null", true}, ValueCase{"nul", false},
        ValueCase{"True", false}, ValueCase{"nulll", false}, ValueCase{"truefalse", false},
        ValueCase{R"("")", true}, ValueCase{R"("\"\\\/\b\f\n\r\t\u0aF9")", true}, ValueCase{R"("\x")", false},
        ValueCase{R"("\u12G4")", false}, ValueCase{R"("\u12")", false}, ValueCase{R"("\)", false},
        ValueCase{R"("abc)", false}, ValueCase{"'a'", false}, ValueCase{"[]", true}, ValueCase{"{}", true},
        ValueCase{R"([1,[2,{"a":[]}],{}])", true}, ValueCase{"[1,]", false}, ValueCase{"[,1]", false},
        ValueCase{"[1 2]", false}, ValueCase{R"({"a":1,})", false}, ValueCase{R"({"a" 1})", false},
        ValueCase{R"({a:1})", false}, ValueCase{R"({"a":})", false}, ValueCase{R"({"a":1 "b":2})", false},
        ValueCase{"[1}", false}, ValueCase{R"({"a":1])", false}, ValueCase{"[", false},
        ValueCase{"]", false}));

// Nesting: 10000 levels of arrays and objects are fine, one more is a syntax error, wherever it starts.
std::string nested(int depth, const std::string& inner) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : R"({"k":)";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + inner + close;
}

TEST(DecodeNesting, TenThousandLevelsAtMost) {
  struct Place {
    std::string prefix;
    std::string suffix;
    int levelsAround;  // containers around the nested value
    Verdict verdictWhenValid;
  };
  const std::vector<Place> places = {
      {"", "", 0, Verdict::typeError},
      {R"({"x":)", "}", 1, Verdict::ok},
      {R"({"items":[{"name":"a","x":)", "}]}", 3, Verdict::ok},
      {R"({"items":)", "}", 1, Verdict::ok},  // the outermost array is the Items array itself
  };
  for (const Place& place : places) {
    for (const int total : {9999, 10000, 10001, 20000}) {
      const std::string body = place.prefix + nested(total - place.levelsAround, "1") + place.suffix;
      const DecodedListing decoded = decodeQueueListing(body);
      const Verdict want = total <= 10000 ? place.verdictWhenValid : Verdict::syntaxError;
      EXPECT_EQ(verdictOf(decoded), want) << place.prefix << " total depth " << total;
      if (decoded.syntaxError) {
        EXPECT_TRUE(decoded.response.Items.empty());
      }
    }
  }
}

TEST(DecodeNesting, DeepUnclosedTextIsASyntaxError) {
  // Far deeper than any call stack could follow by recursion.
  for (const std::string open : {"[", R"({"a":)"}) {
    std::string body;
    for (int i = 0; i < 1000000; ++i) body += open;
    EXPECT_TRUE(decodeQueueListing(body).syntaxError);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DecodeBrokerAnswer, FirstPageOfTheListing) {
  // 100 of 150 queues, queue i with (7i+3) mod 6 consumers.
  const DecodedListing decoded = decodeQueueListing(readFile(LISTING_DATA_DIR "/queues-page1-default.json"));
  ASSERT_FALSE(decoded.error) << decoded.error->message;
  ASSERT_EQ(decoded.response.Items.size(), 100U);
  long long sum = 0;
  for (int i = 1; i <= 100; ++i) {
    const QueueItem& item = decoded.response.Items[static_cast<std::size_t>(i - 1)];
    char name[64];
    std::snprintf(name, sizeof name, "ecallmgr_fs_conferences_shared_%04d", i);
    EXPECT_EQ(item.Name, name);
    EXPECT_EQ(item.Node, "rwbench@localhost");
    EXPECT_EQ(item.Consumers, (7 * i + 3) % 6) << name;
    sum += item.Consumers;
  }
  EXPECT_EQ(sum, 250);
  EXPECT_EQ(formatMetricLine(decoded.response.Items[0]),
            R"(ecallmgr_fs_conferences_shared{conference_name="ecallmgr_fs_conferences_shared_0001", )"
            R"(node_name="rwbench@localhost"} 4)");
}

TEST(DecodeBrokerAnswer, NoMatchingQueue) {
  const DecodedListing decoded = decodeQueueListing(readFile(LISTING_DATA_DIR "/queues-page1-nomatch.json"));
  EXPECT_FALSE(decoded.error);
  EXPECT_TRUE(decoded.response.Items.empty());
}

TEST(DecodeBrokerAnswer, AnyCutOfTheListingIsASyntaxError) {
  const std::string body = readFile(LISTING_DATA_DIR "/queues-page1-default.json");
  for (std::size_t cut = 0; cut < body.size(); cut += 997) {
    const DecodedListing decoded = decodeQueueListing(std::string_view(body).substr(0, cut));
    EXPECT_TRUE(decoded.syntaxError) << "cut at " << cut;
    EXPECT_TRUE(decoded.response.Items.empty());
  }
}

}  // namespace
}  // namespace quenlor::listing
