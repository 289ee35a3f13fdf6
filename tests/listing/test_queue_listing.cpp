/*
 * Checks that a queue listing decodes to the same items, paging numbers and error however its
 * bytes are cut up. Nearly all bodies go through decodeEveryWay, which decodes them whole, then
 * again in pieces through QueueListingDecoder, and compares the describe texts. The whole-body
 * result goes back to the test, which checks its verdict, metric lines or fields. Tables cover
 * bodies, JSON grammar and paging; separate tests cover nesting depth, stored broker responses,
 * counts, very long names and reuse of a decoder after an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "listing/metric_line.hpp"
#include "listing/queue_listing.hpp"

namespace quenlor::listing {
namespace {

// A type error comes with a result: decoding went on and the items can still be read. A syntax
// error leaves no result at all, so nothing before the bad byte is reported.
enum class Verdict { ok, typeError, syntaxError };

// Builds the expected line without formatMetricLine, so the two check each other. Nothing is
// escaped here: a name holding a quote, backslash or line feed needs its expected line written out
// by hand.
std::string line(const std::string& name, const std::string& node, long long consumers) {
  return "ecallmgr_fs_conferences_shared{conference_name=\"" + name + "\", node_name=\"" + node + "\"} " +
         std::to_string(consumers);
}
// The line of an item that got no values. A missing count prints as 0, just like a real 0, so the
// line tables cannot tell the two apart; DecodeCounts does that on the fields.
const std::string emptyLine = line("", "", 0);

// U+FFFD, as often as bytes were replaced.
std::string replacements(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\xEF\xBF\xBD";
  return text;
}

// A failed decode gives an empty list, the same as a listing without items, so callers check the
// verdict beside the lines.
std::vector<std::string> linesOf(const Expected<DecodedListing>& decoded) {
  std::vector<std::string> lines;
  if (!decoded) return lines;
  for (const QueueItem& item : decoded->response.Items) lines.push_back(formatMetricLine(item));
  return lines;
}

// A failed result has no value to look into, so failure is tested before typeError is read.
Verdict verdictOf(const Expected<DecodedListing>& decoded) {
  if (!decoded) return Verdict::syntaxError;
  return decoded->typeError ? Verdict::typeError : Verdict::ok;
}

// Serves as the message of failing checks, and as the first part of describe.
std::string errorOf(const Expected<DecodedListing>& decoded) {
  if (!decoded) return decoded.error().message;
  return decoded->typeError ? decoded->typeError->message : "no error";
}

// Everything a caller can see of a result, so two results compare as texts.
std::string describe(const Expected<DecodedListing>& decoded) {
  // The kind is part of the text, so a cut that changed only the kind of error, not its message,
  // would still show up as a difference.
  if (!decoded) {
    return (decoded.error().kind == ErrorKind::listing ? "listing error: " : "other error: ") +
           decoded.error().message;
  }
  // A paging number that was not given becomes a lone dash, which no integer prints as, so absent
  // and 0 stay apart.
  auto number = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "-"; };
  std::string text =
      errorOf(decoded) + "; page " + number(decoded->page) + " of " + number(decoded->pageCount);
  for (const QueueItem& item : decoded->response.Items) {
    // The count is written as "uncounted" when absent, which the metric line would show as 0. The
    // brackets keep empty fields visible.
    text += "\n" + (item.Consumers ? std::to_string(*item.Consumers) : "uncounted") + " [" + item.Name +
            "] [" + item.Node + "] [" + item.Vhost + "]";
  }
  return text;
}

// Feeds one piece for each size and then whatever is left, so the sizes need not add up to the
// body. Sizes {4} on a 10-byte body feed 4 bytes and then 6. Pieces may be empty, at either end or
// in between, and must change nothing.
Expected<DecodedListing> decodeInPieces(std::string_view body, const std::vector<std::size_t>& sizes) {
  QueueListingDecoder decoder;
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    decoder.feed(body.substr(at, size));
    // Kept within the body because substr throws when its start lies past the end. With 10 bytes
    // and two sizes of 8, the position goes 8, then 10 rather than 16, and the last feed is empty.
    at = std::min(at + size, body.size());
  }
  decoder.feed(body.substr(at));
  return decoder.finish();
}

// The body decoded whole; every way of cutting it must give the same result. A small body is cut at
// every point and also fed byte by byte; a large one is cut at 100 random points (fixed seed) a few
// times, and into the 16 KiB pieces the broker's response arrives in.
Expected<DecodedListing> decodeEveryWay(std::string_view body) {
  // The decode in one piece is the reference the cuts are held against. Whether it is right in
  // itself is for the caller to check on the returned result.
  Expected<DecodedListing> whole = decodeQueueListing(body);
  const std::string want = describe(whole);
  std::vector<std::vector<std::size_t>> cuttings;
  // Cutting at every point decodes the body once per cut, so the work grows with the square of its
  // size: 4096 bytes mean 4097 cuts and about 17 million bytes decoded. Larger bodies are sampled
  // instead.
  if (body.size() <= 4096) {
    // Both ends are included: a cut at 0 feeds an empty piece first, a cut at the full size feeds
    // one last.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) cuttings.push_back({cut});
    // Parentheses make this a count and a value: a 3-byte body gets the sizes 1, 1, 1. Braces
    // would make it two sizes.
    cuttings.emplace_back(body.size(), 1);
  } else {
    // The engine is seeded anew in each call, so a body that failed gets the same cuts on the next
    // run of the same build.
    std::mt19937_64 random(20261215);
    std::uniform_int_distribution<std::size_t> anywhere(0, body.size());
    for (int round = 0; round < 4; ++round) {
      std::vector<std::size_t> cuts(100);
      for (std::size_t& cut : cuts) cut = anywhere(random);
      // Sorting keeps the differences below from going under zero, which would wrap in an unsigned
      // type. Equal cuts stay in and give empty pieces: cuts 10, 10, 25 become sizes 10, 0, 15.
      // The bytes after the last cut are fed by decodeInPieces itself.
      std::sort(cuts.begin(), cuts.end());
      std::vector<std::size_t> sizes;
      std::size_t at = 0;
      for (const std::size_t cut : cuts) {
        sizes.push_back(cut - at);
        at = cut;
      }
      cuttings.push_back(std::move(sizes));
    }
    // Adding one covers the remainder: 40000 bytes divide into 2 full pieces, and the third size
    // takes the last 7232.
    cuttings.emplace_back(body.size() / 16384 + 1, 16384);
  }
  for (const std::vector<std::size_t>& sizes : cuttings) {
    const std::string got = describe(decodeInPieces(body, sizes));
    if (got != want) {
      // The texts are cut to 2000 bytes because a body here can hold names of several megabytes.
      // Stopping at the first differing cut keeps one fault from being reported thousands of
      // times.
      ADD_FAILURE() << "cut into " << sizes.size() << " pieces, the first of " << sizes.front() << " bytes:\n"
                    << got.substr(0, 2000) << "\nwhole:\n"
                    << want.substr(0, 2000);
      break;
    }
  }
  return whole;
}

// One body with the verdict and the metric lines it must give, in listing order. The lines of a
// syntax error are empty by the way linesOf works; those of a type error list what was still
// decoded.
struct Case {
  const char* what;
  std::string body;
  Verdict verdict;
  std::vector<std::string> lines;
};

// GoogleTest finds this overload by the parameter's type and shows the description in its output,
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class DecodeTable : public testing::TestWithParam<Case> {};

TEST_P(DecodeTable, LinesAndVerdict) {
  const Case& c = GetParam();
  const Expected<DecodedListing> decoded = decodeEveryWay(c.body);
  // The verdict is compared apart from the lines, since an empty list of lines fits all three
  // verdicts.
  EXPECT_EQ(verdictOf(decoded), c.verdict) << errorOf(decoded);
  EXPECT_EQ(linesOf(decoded), c.lines);
}

// A complete, countable item to put in front of text that spoils the body: after a syntax error
// its line must not appear.
const std::string item1 = R"({"name":"q1","node":"n1","consumers":1})";

// Where the items key repeats, elements are filled over the earlier ones by position. With names a
// and b, then a single element with node x, then three elements of which the second has node y,
// the result is a/x, b/y and an empty item: the shorter array hid b but did not erase it. An empty
// array or null does erase, so a following empty object starts blank. A value of another type
// leaves the list alone and is reported as a type error.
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
        Case{"ends right after a number that is kept",
             R"({"items":[{"consumers":12)",
             Verdict::syntaxError,
             {}},
        Case{"ends right after the page number", R"({"page":3)", Verdict::syntaxError, {}},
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

// The value itself names the case in test output.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.value;
}

class ValueGrammar : public testing::TestWithParam<ValueCase> {};

// The same value meets the decoder as the whole body, inside skipped parts, as the list, as an
// element and as a field, so a shortcut in one of these paths that accepts or rejects something
// else shows up here.
TEST_P(ValueGrammar, SameVerdictInEveryPlace) {
  const ValueCase& c = GetParam();
  // In the first place the value ends with the body, so the decoder learns only at finish that 12
  // is complete or 1e is not. In the others a bracket or brace follows and settles it.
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
    const Expected<DecodedListing> decoded = decodeEveryWay(body);
    // Here ok() means that no syntax error occurred; type errors pass. The value 12 as the items
    // list is a type error but valid JSON, so it counts as valid.
    EXPECT_EQ(decoded.ok(), c.valid) << body << ": " << errorOf(decoded);
  }
}

// Validity is about grammar, not range: 1e400 and a 30-digit number fit no 64-bit integer, yet are
// valid JSON and must not end the decoding, even as a consumers value.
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
        ValueCase{R"("\u12G4")", false}, ValueCase{R"("\u123G")", false}, ValueCase{R"("\u12")", false},
        ValueCase{R"("\)", false}, ValueCase{R"("abc)", false}, ValueCase{"'a'", false},
        ValueCase{"[]", true}, ValueCase{"{}", true}, ValueCase{R"([1,[2,{"a":[]}],{}])", true},
        ValueCase{"[1,]", false}, ValueCase{"[,1]", false}, ValueCase{"[1 2]", false},
        ValueCase{R"({"a":1,})", false}, ValueCase{R"({"a" 1})", false}, ValueCase{R"({a:1})", false},
        ValueCase{R"({"a":})", false}, ValueCase{R"({"a":1 "b":2})", false}, ValueCase{"[1}", false},
        ValueCase{R"({"a":1])", false}, ValueCase{"[", false}, ValueCase{"]", false}));

// Nesting: 10000 levels of arrays and objects are fine, one more is a syntax error, wherever it starts.
std::string nested(int depth, const std::string& inner) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    // Arrays and objects take turns, and each closing sign goes in front of the earlier ones, so
    // they come out in reverse order of opening. A depth of 3 around 1 gives [{"k":[1]}].
    open += i % 2 == 0 ? "[" : R"({"k":)";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + inner + close;
}

// The limit counts containers from the top of the body, not from where a value begins to be
// skipped, so the same total must pass or fail in all four places.
TEST(DecodeNesting, TenThousandLevelsAtMost) {
  struct Place {
    std::string prefix;
    std::string suffix;
    int levelsAround;  // containers around the nested value
    // What the body gives while within the limit: a bare array at the top is a type error, the
    // other places are fine. Beyond the limit the syntax error takes precedence.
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
      // The surrounding containers are taken off to reach the wanted total: within an item there
      // are 3, so a total of 10000 nests 9997 more.
      const std::string body = place.prefix + nested(total - place.levelsAround, "1") + place.suffix;
      const Verdict want = total <= 10000 ? place.verdictWhenValid : Verdict::syntaxError;
      EXPECT_EQ(verdictOf(decodeEveryWay(body)), want) << place.prefix << " total depth " << total;
    }
  }
}

// These bodies are wrong twice over, too deep and never closed. They are 1 MB of brackets and 5 MB
// of object openings, so the test also shows that such input ends in an ordinary error rather than
// a crash.
TEST(DecodeNesting, DeepUnclosedTextIsASyntaxError) {
  // Far deeper than any call stack could follow by recursion.
  for (const std::string open : {"[", R"({"a":)"}) {
    std::string body;
    for (int i = 0; i < 1000000; ++i) body += open;
    EXPECT_EQ(verdictOf(decodeEveryWay(body)), Verdict::syntaxError);
  }
}

std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes as stored on platforms that translate line ends.
  std::ifstream in(path, std::ios::binary);
  // This check does not stop the test: the fatal form returns without a value and cannot be used
  // in a function that returns one. A missing file is reported here and then read as an empty
  // body.
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DecodeBrokerResponse, FirstPageOfTheListing) {
  // 100 of 150 queues, queue i with (7i+3) mod 6 consumers.
  const Expected<DecodedListing> decoded =
      decodeEveryWay(readFile(LISTING_DATA_DIR "/queues-page1-default.json"));
  // Fatal, because the lines below read through the result, which a failed decode does not have.
  ASSERT_EQ(verdictOf(decoded), Verdict::ok) << errorOf(decoded);
  EXPECT_EQ(decoded->page, 1);
  EXPECT_EQ(decoded->pageCount, 2);
  // Also fatal: the loop indexes 100 items.
  ASSERT_EQ(decoded->response.Items.size(), 100U);
  long long sum = 0;
  for (int i = 1; i <= 100; ++i) {
    // Queues are numbered from 1, items from 0.
    const QueueItem& item = decoded->response.Items[static_cast<std::size_t>(i - 1)];
    char name[64];
    std::snprintf(name, sizeof name, "ecallmgr_fs_conferences_shared_%04d", i);
    EXPECT_EQ(item.Name, name);
    EXPECT_EQ(item.Node, "rwbench@localhost");
    // Comparing the optional with a number also fails when the count is absent. Queue 1 gives 10
    // mod 6, which is 4, as in the line checked at the end.
    EXPECT_EQ(item.Consumers, (7 * i + 3) % 6) << name;
    sum += item.Consumers.value_or(0);
  }
  // The counts run through all six remainders, 15 in total, every 6 queues: 16 rounds make 240,
  // and queues 97 to 100 add 4, 5, 0 and 1.
  EXPECT_EQ(sum, 250);
  EXPECT_EQ(formatMetricLine(decoded->response.Items[0]),
            R"(ecallmgr_fs_conferences_shared{conference_name="ecallmgr_fs_conferences_shared_0001", )"
            R"(node_name="rwbench@localhost"} 4)");
}

// A listing without matches is a success with page 1 of 0, not an error, and its page count is a
// known 0 rather than an absent one.
TEST(DecodeBrokerResponse, NoMatchingQueue) {
  const Expected<DecodedListing> decoded =
      decodeEveryWay(readFile(LISTING_DATA_DIR "/queues-page1-nomatch.json"));
  ASSERT_EQ(verdictOf(decoded), Verdict::ok) << errorOf(decoded);
  EXPECT_TRUE(decoded->response.Items.empty());
  EXPECT_EQ(decoded->page, 1);
  EXPECT_EQ(decoded->pageCount, 0);
}

TEST(DecodeBrokerResponse, AnyCutOfTheListingIsASyntaxError) {
  const std::string body = readFile(LISTING_DATA_DIR "/queues-page1-default.json");
  // Tries the empty prefix and then every 997th length, always short of the full body, which would
  // be valid. An incomplete response must not pass for a shorter listing.
  for (std::size_t cut = 0; cut < body.size(); cut += 997) {
    EXPECT_EQ(verdictOf(decodeQueueListing(std::string_view(body).substr(0, cut))), Verdict::syntaxError)
        << "cut at " << cut;
  }
}

// The listing's paging: integers of the top-level object's page and page_count keys, matched like every
// other key; any other value leaves them as they were and is no type error.
struct PagingCase {
  const char* what;
  std::string body;
  // An empty optional means that no usable integer was met for the key, which differs from 0.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> pageCount;
  // Zero unless given, so most rows can leave it out; it shows that reading the paging keys does
  // not disturb the list.
  std::size_t items = 0;
};

void PrintTo(const PagingCase& c, std::ostream* os) {
  *os << c.what;
}

class PagingTable : public testing::TestWithParam<PagingCase> {};

TEST_P(PagingTable, PageAndPageCount) {
  const PagingCase& c = GetParam();
  const Expected<DecodedListing> decoded = decodeEveryWay(c.body);
  // The verdict must be ok in all rows, even those with strings, fractions or containers as page
  // numbers: unlike consumers, a bad paging value is passed over silently.
  ASSERT_EQ(verdictOf(decoded), Verdict::ok) << errorOf(decoded);
  EXPECT_EQ(decoded->page, c.page);
  EXPECT_EQ(decoded->pageCount, c.pageCount);
  EXPECT_EQ(decoded->response.Items.size(), c.items);
}

constexpr std::int64_t int64Max = 9223372036854775807LL;
// Written as a difference because 9223372036854775808 does not fit a signed 64-bit literal, so the
// minimum cannot be had by negating it.
constexpr std::int64_t int64Min = -int64Max - 1;

// The last usable integer wins, whatever the spelling of its key: PAGE sets 3, then the escaped
// page key sets 7, and 7 stays. A string or null after an integer does not undo it. Keys inside
// items or other nested values are ignored, though the item that holds them is still counted.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PagingTable,
    testing::Values(
        PagingCase{"integers", R"({"page":2,"items":[{}],"page_count":5})", 2, 5, 1},
        PagingCase{"absent", R"({"items":[]})", std::nullopt, std::nullopt},
        PagingCase{"zero and negative", R"({"page":-1,"page_count":0})", -1, 0},
        PagingCase{"signed 64-bit bounds",
                   R"({"page":9223372036854775807,"page_count":-9223372036854775808})", int64Max, int64Min},
        PagingCase{"beyond the bounds", R"({"page":9223372036854775808,"page_count":-9223372036854775809})",
                   std::nullopt, std::nullopt},
        PagingCase{"fraction and exponent", R"({"page":1.0,"page_count":1e2})", std::nullopt, std::nullopt},
        PagingCase{"string and null", R"({"page":"1","page_count":null})", std::nullopt, std::nullopt},
        PagingCase{"containers and booleans", R"({"page":{"page":1},"page_count":[2],"PAGE":true})",
                   std::nullopt, std::nullopt},
        PagingCase{"case-folded and escaped keys", R"({"PAGE":3,"Page_Count":4,"\u0070age":7})", 7, 4},
        PagingCase{"near misses", R"({"pages":1,"page count":2,"pagecount":3,"page_":4,"_page":5})",
                   std::nullopt, std::nullopt},
        PagingCase{"only the top-level object counts",
                   R"({"items":[{"page":3,"page_count":4,"x":{"page":5}}],"y":{"page":6},"z":[{"page":7}]})",
                   std::nullopt, std::nullopt, 1},
        PagingCase{"a later integer replaces an earlier one",
                   R"({"page":1,"page_count":2,"page":3,"Page_count":4})", 3, 4},
        PagingCase{"a later value of another type does not",
                   R"({"page":1,"page":"2","page_count":3,"page_count":null})", 1, 3}));

// Whether an item has a count at all, apart from its value: a queue whose item has no usable
// "consumers" is unknown, and only a count the broker gave in a wrong form is 0. The vhost is read
// like the name.
TEST(DecodeCounts, KnownOrNot) {
  struct CountCase {
    const char* what;
    // The text between the brackets of the items array, not a whole body. The last row closes that
    // array itself and opens a second one, which the common ending then closes.
    std::string items;
    std::vector<std::optional<std::int64_t>> counts;
  };
  const CountCase cases[] = {
      {"no consumers key (statistics off, node down, a new queue)",
       R"({"name":"q","state":"down"})",
       {std::nullopt}},
      {"null", R"({"consumers":null})", {std::nullopt}},
      {"a count, then null keeps it", R"({"consumers":3,"consumers":null})", {3}},
      {"zero is a count", R"({"consumers":0})", {0}},
      {"a wrong type is 0",
       R"({"consumers":"3"},{"consumers":2.5},{"consumers":true},{"consumers":[1]})",
       {0, 0, 0, 0}},
      {"a wrong type keeps an earlier count", R"({"consumers":4,"consumers":{}})", {4}},
      {"an element that is no object has no count",
       R"(5,null,"q")",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"a later array's element without the key keeps the earlier count",
       R"({"consumers":2}],"items":[{"name":"a"})",
       {2}},
  };
  for (const CountCase& c : cases) {
    const Expected<DecodedListing> decoded = decodeEveryWay(R"({"items":[)" + c.items + "]}");
    // Only a syntax error is ruled out here, because several rows contain a wrong type on purpose
    // and so carry a type error.
    ASSERT_TRUE(decoded.ok()) << c.what;
    // The optionals are compared directly, so an absent count does not equal 0.
    std::vector<std::optional<std::int64_t>> counts;
    for (const QueueItem& item : decoded->response.Items) counts.push_back(item.Consumers);
    EXPECT_EQ(counts, c.counts) << c.what;
  }
  // The second item gives its vhost first as text and then as 7: the text must stay and the 7 must
  // be reported. Both spellings of the key reach the same field.
  const Expected<DecodedListing> vhosts =
      decodeEveryWay(R"({"items":[{"vhost":"/","name":"a"},{"VHOST":"tenant-b","vhost":7,"name":"a"},{}]})");
  ASSERT_TRUE(vhosts.ok());
  ASSERT_EQ(vhosts->response.Items.size(), 3U);
  EXPECT_EQ(vhosts->response.Items[0].Vhost, "/");
  EXPECT_EQ(vhosts->response.Items[1].Vhost, "tenant-b");
  EXPECT_EQ(vhosts->response.Items[2].Vhost, "");
  // Fatal, since the next line reads the message through it.
  ASSERT_TRUE(vhosts->typeError);
  EXPECT_NE(vhosts->typeError->message.find("into Vhost"), std::string::npos) << vhosts->typeError->message;
}

TEST(DecodePieces, LongNameAcrossPieces) {
  // 5 MB names, one plain and one with escapes and multi-byte characters that the pieces cut through.
  const std::string plain(5'000'000, 'q');
  std::string escaped;
  std::string escapedText;
  while (escaped.size() < 5'000'000) {
    // Each round adds 23 bytes of JSON text that decode to the 10 bytes added below. Pieces of
    // 16384 bytes shift the cut by 8 within this unit, and as 8 and 23 share no factor, the cuts
    // reach all 23 positions, inside escapes, between surrogate halves and within the two-byte
    // character.
    escaped += "a\\u00e9\\ud83d\\ude00\xC3\xA9\\n";
    escapedText += "a\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\n";
  }
  for (const auto& [raw, text] : {std::pair{plain, plain}, std::pair{escaped, escapedText}}) {
    // The long text appears twice, first under a key that is skipped and then as a name that is
    // kept, so both ways through a string meet the cuts.
    const std::string body =
        R"({"x":")" + raw + R"(","items":[{"name":")" + raw + R"(","node":"n","consumers":2}]})";
    const Expected<DecodedListing> decoded = decodeEveryWay(body);
    ASSERT_EQ(verdictOf(decoded), Verdict::ok) << errorOf(decoded);
    ASSERT_EQ(decoded->response.Items.size(), 1U);
    // Compared as a plain condition so that a failure does not print megabytes of text.
    EXPECT_TRUE(decoded->response.Items[0].Name == text);
    EXPECT_EQ(decoded->response.Items[0].Node, "n");
    EXPECT_EQ(decoded->response.Items[0].Consumers, 2);
  }
}

// Drives one decoder by hand to check what happens between pieces, which the results of
// decodeEveryWay do not show.
TEST(DecodePieces, ASyntaxErrorIsFinal) {
  QueueListingDecoder decoder;
  decoder.feed(R"({"items":[{"name":"a"},)");
  // A body that is merely unfinished has not failed; that is decided by finish.
  EXPECT_FALSE(decoder.failed());
  decoder.feed("x");
  EXPECT_TRUE(decoder.failed());
  // This text would have completed the listing had the x not come before it, so it shows that
  // later pieces cannot repair an error.
  decoder.feed(R"({"name":"b"}]})");
  EXPECT_TRUE(decoder.failed());
  const Expected<DecodedListing> decoded = decoder.finish();
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, ErrorKind::listing);
  // The position counts from 0 over all pieces: the first one is 23 bytes long, so the x that
  // opens the second is byte 23.
  EXPECT_EQ(decoded.error().message, "syntax error at byte 23: value expected");

  // Then the decoder takes another body afresh.
  decoder.feed(R"({"page":3})");
  const Expected<DecodedListing> next = decoder.finish();
  ASSERT_EQ(verdictOf(next), Verdict::ok) << errorOf(next);
  EXPECT_EQ(next->page, 3);
}

}  // namespace
}  // namespace quenlor::listing
