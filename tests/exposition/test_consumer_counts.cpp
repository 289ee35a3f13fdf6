#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "exposition/consumer_counts.hpp"

namespace quenlor::exposition {
namespace {

// Everything a caller can see of a result, so two results compare as texts: the verdict, the node,
// then one line per kept sample ("?" for a count left out).
std::string describe(const Expected<ConsumerCounts>& decoded) {
  if (!decoded) return "error: " + decoded.error().message;
  std::string text = decoded->typeError ? "type: " + decoded->typeError->message : "ok";
  text += decoded->node ? "; node [" + *decoded->node + "]" : "; no node";
  for (const QueueConsumers& q : decoded->queues) {
    text += "\n[" + q.vhost + "] [" + q.queue + "] " + (q.consumers ? std::to_string(*q.consumers) : "?");
  }
  return text;
}

Expected<ConsumerCounts> decodeInPieces(std::string_view body, const std::vector<std::size_t>& cuts,
                                        const SampleFilter& filter) {
  ConsumerCountDecoder decoder(filter);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    decoder.feed(body.substr(at, cut - at));
    at = cut;
  }
  decoder.feed(body.substr(at));
  return decoder.finish();
}

// The body decoded whole; cut once at every byte, and fed byte by byte, it must decode the same.
std::string decodeEveryWay(std::string_view body, const SampleFilter& filter = {}) {
  const std::string whole = describe(decodeConsumerCounts(body, filter));
  std::vector<std::vector<std::size_t>> cuttings;
  for (std::size_t cut = 0; cut <= body.size(); ++cut) cuttings.push_back({cut});
  std::vector<std::size_t> everyByte(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) everyByte[i] = i;
  cuttings.push_back(std::move(everyByte));
  for (const std::vector<std::size_t>& cuts : cuttings) {
    const std::string got = describe(decodeInPieces(body, cuts, filter));
    if (got != whole) {
      ADD_FAILURE() << "cut into " << cuts.size() + 1 << " pieces, the first cut at " << cuts.front() << ":\n"
                    << got << "\nwhole:\n"
                    << whole;
      break;
    }
  }
  return whole;
}

std::string readData(const std::string& name) {
  std::ifstream in(std::string(EXPOSITION_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  const char* what;
  std::string body;
  std::string want;  // describe() of the result
  SampleFilter filter = {};
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class DecodeTable : public testing::TestWithParam<Case> {};

TEST_P(DecodeTable, EveryCutDecodesAlike) {
  const Case& c = GetParam();
  EXPECT_EQ(decodeEveryWay(c.body, c.filter), c.want);
}

const std::string identity = "rabbitmq_identity_info{rabbitmq_node=\"rabbit@a\",rabbitmq_cluster=\"c\"} 1\n";

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeTable,
    testing::Values(
        // The body as a whole.
        Case{"empty body", "", "ok; no node"}, Case{"blank lines only", "\n  \n\t\n", "ok; no node"},
        Case{"the node only", identity, "ok; node [rabbit@a]"},
        Case{"one sample", "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"q1\"} 2\n",
             "ok; no node\n[/] [q1] 2"},
        Case{"samples in the order served, other families around and between",
             "# TYPE other_total counter\nother_total 5\n# TYPE rabbitmq_detailed_queue_consumers gauge\n"
             "# HELP rabbitmq_detailed_queue_consumers Consumers on a queue\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"b\"} 1\n"
             "rabbitmq_detailed_queue_consumers_x{vhost=\"/\",queue=\"x\"} 7\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 0\n" +
                 identity + "rabbitmq_detailed_queue_consumers{vhost=\"v\",queue=\"c\"} 3\nz 1\n",
             "ok; node [rabbit@a]\n[/] [b] 1\n[/] [a] 0\n[v] [c] 3"},
        Case{"labels in any order, blanks between every token, a trailing comma",
             "  rabbitmq_detailed_queue_consumers { queue = \"q\" ,\tother=\"x\", vhost=\"v\" , } \t 4 \t\n",
             "ok; no node\n[v] [q] 4"},
        Case{"no blank needed after the labels",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"q\"}4\n", "ok; no node\n[/] [q] 4"},
        Case{"escapes and raw bytes in label values",
             "rabbitmq_detailed_queue_consumers{vhost=\"a\\\\b\",queue=\"say \\\"hi\\\"\\nthere\tcaf\xC3\xA9 "
             "{x=\\\"1\\\"} 5 # not a comment\"} 1\n",
             "ok; no node\n[a\\b] [say \"hi\"\nthere\tcaf\xC3\xA9 {x=\"1\"} 5 # not a comment] 1"},
        Case{"empty label values", "rabbitmq_detailed_queue_consumers{vhost=\"\",queue=\"\"} 1\n",
             "ok; no node\n[] [] 1"},
        Case{"timestamps",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"q\"} 2 1700000000000\n" +
                 identity.substr(0, identity.size() - 1) + " -5\n",
             "ok; node [rabbit@a]\n[/] [q] 2"},
        Case{"counts in float spellings",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 2.0\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"b\"} 2e0\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"c\"} 0.3e1\n",
             "ok; no node\n[/] [a] 2\n[/] [b] 2\n[/] [c] 3"},
        Case{
            "comments of every kind",
            "#\n# \n#comment\n# HELPER x\n# HELP\tx \\\\ any \"text\" \\q \xFF\n# HELP y\n# TYPE x untyped \n"
            "# TYPE y histogram\n# SOMETHING else\n   # indented\n",
            "ok; no node"},
        Case{"NaN, +Inf and -Inf in other families", "a NaN\nb +Inf\nc -Inf\nd{le=\"+Inf\"} 1e-3\n",
             "ok; no node"},

        // Values that are no count: reported once, the first in body order; the sample is kept.
        Case{"a count that is NaN",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} NaN\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"b\"} -1\n",
             "type: line 1: the consumers of queue \"a\" in vhost \"/\" are NaN, not a count; no node\n[/] "
             "[a] ?\n"
             "[/] [b] ?"},
        Case{"a fractional count", "x 1\nrabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 2.5\n",
             "type: line 2: the consumers of queue \"a\" in vhost \"/\" are 2.5, not a count; no node\n[/] "
             "[a] ?"},
        Case{"an infinite count", "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} +Inf\n",
             "type: line 1: the consumers of queue \"a\" in vhost \"/\" are +Inf, not a count; no node\n[/] "
             "[a] ?"},
        Case{"a sample without its queue label",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\"} 1\nrabbitmq_detailed_queue_consumers 1\n",
             "type: line 1: a rabbitmq_detailed_queue_consumers sample without its queue label is left out; "
             "no node"},
        Case{"an identity without its node", "rabbitmq_identity_info{rabbitmq_cluster=\"c\"} 1\n",
             "type: line 1: a rabbitmq_identity_info sample without its rabbitmq_node label; no node"},
        Case{"a second identity naming another node",
             identity + identity + "rabbitmq_identity_info{rabbitmq_node=\"rabbit@b\"} 1\n",
             "type: line 3: a second rabbitmq_identity_info names node \"rabbit@b\", not \"rabbit@a\"; node "
             "[rabbit@a]"},

        // The filter.
        Case{"a name filter matches a substring in any ASCII case",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"pre_Shared_post\"} 1\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"SHARED\"} 2\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"share\"} 3\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"\xC3\xA9shared\"} 4\n",
             "ok; no node\n[/] [pre_Shared_post] 1\n[/] [SHARED] 2\n[/] [\xC3\xA9shared] 4",
             SampleFilter{"shared", std::nullopt}},
        Case{"a vhost filter matches exactly",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 1\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"v\",queue=\"b\"} 2\n"
             "rabbitmq_detailed_queue_consumers{vhost=\"V\",queue=\"c\"} 3\n",
             "ok; no node\n[v] [b] 2", SampleFilter{"", "v"}},
        Case{"a sample the filter drops reports no type problem",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"other\"} NaN\n", "ok; no node",
             SampleFilter{"shared", std::nullopt}},

        // What is not the format.
        Case{"an HTML page", "<!DOCTYPE html>\n<html></html>\n",
             "error: not the Prometheus text format: line 1, column 1: expected a metric name, \"#\" or the "
             "end "
             "of a blank line, found \"<\""},
        Case{"JSON", "{\"error\":\"not_found\"}\n",
             "error: not the Prometheus text format: line 1, column 1: expected a metric name, \"#\" or the "
             "end "
             "of a blank line, found \"{\""},
        Case{
            "a cut last line", "a 1\nrabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 2",
            "error: not the Prometheus text format: line 2, column 57: the body ends inside the line, before "
            "its line feed"},
        Case{"a cut comment", "# HELP a b",
             "error: not the Prometheus text format: line 1, column 11: the body "
             "ends inside the line, before its line feed"},
        Case{"CR LF line ends", "a 1\r\n",
             "error: not the Prometheus text format: line 1, column 5: \"1\\r\" is not a sample value"},
        Case{"a sample without a value", "a 1\nb{x=\"y\"}\n",
             "error: not the Prometheus text format: line 2, column 9: a sample without a value"},
        Case{"a name without a value", "ab\n",
             "error: not the Prometheus text format: line 1, column 3: a sample without a value"},
        Case{"a value that is no number", "a one\n",
             "error: not the Prometheus text format: line 1, column 6: \"one\" is not a sample value"},
        Case{"a value beyond a double", "a 1e999\n",
             "error: not the Prometheus text format: line 1, column 8: \"1e999\" is not a sample value"},
        Case{"a number too long to hold", "a " + std::string(1100, '1') + "\n",
             "error: not the Prometheus text format: line 1, column 1027: a number of more than 1024 "
             "characters"},
        Case{"a timestamp that is no integer", "a 1 1.5\n",
             "error: not the Prometheus text format: line 1, column 8: \"1.5\" is not a timestamp in "
             "milliseconds"},
        Case{"a third token", "a 1 2 3\n",
             "error: not the Prometheus text format: line 1, column 7: a sample goes on after its timestamp "
             "with "
             "\"3\""},
        Case{
            "an unknown escape", "a{x=\"\\t\"} 1\n",
            "error: not the Prometheus text format: line 1, column 7: a label value holds the unknown escape "
            "\\\"t\""},
        Case{
            "an unescaped quote (what the node writes for such a queue name)",
            "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"b\"} 0\n",
            "error: not the Prometheus text format: line 1, column 54: expected \",\" or \"}\" after a label "
            "value, found \"b\""},
        Case{"a line feed inside a label value", "a{x=\"a\nb\"} 1\n",
             "error: not the Prometheus text format: line 1, column 7: the line ends inside a label value"},
        Case{"a label value that is not UTF-8", "a{x=\"a\xC3(\"} 1\n",
             "error: not the Prometheus text format: line 1, column 8: a label value is not UTF-8 at \"(\""},
        Case{"a surrogate in a label value", "a{x=\"\xED\xA0\x80\"} 1\n",
             "error: not the Prometheus text format: line 1, column 7: a label value is not UTF-8 at "
             "\"\\xa0\""},
        Case{"an unquoted label value", "a{x=1} 1\n",
             "error: not the Prometheus text format: line 1, column 5: expected '\"' to open a label value, "
             "found \"1\""},
        Case{"labels without a comma", "a{x=\"1\" y=\"2\"} 1\n",
             "error: not the Prometheus text format: line 1, column 9: expected \",\" or \"}\" after a label "
             "value, found \"y\""},
        Case{"two commas", "a{x=\"1\",,} 1\n",
             "error: not the Prometheus text format: line 1, column 9: expected a label name or \"}\", found "
             "\",\""},
        Case{"a label name with a colon", "a{x:y=\"1\"} 1\n",
             "error: not the Prometheus text format: line 1, column 4: a label name holds \":\""},
        Case{"a label with a meaning given twice",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\",queue=\"b\"} 1\n",
             "error: not the Prometheus text format: line 1, column 60: the label queue is given twice"},
        Case{"a metric name with a dash", "a-b 1\n",
             "error: not the Prometheus text format: line 1, column 2: a metric name holds \"-\""},
        Case{"a metric name starting with a digit", "1a 1\n",
             "error: not the Prometheus text format: line 1, column 1: expected a metric name, \"#\" or the "
             "end "
             "of a blank line, found \"1\""},
        Case{"HELP without a name", "# HELP\n",
             "error: not the Prometheus text format: line 1, column 7: HELP names no metric"},
        Case{"HELP naming no metric", "# HELP {x}\n",
             "error: not the Prometheus text format: line 1, column 8: HELP names no metric, found \"{\""},
        Case{"TYPE without a type", "# TYPE a\n",
             "error: not the Prometheus text format: line 1, column 9: TYPE gives no type"},
        Case{"an unknown type", "# TYPE a gauges\n",
             "error: not the Prometheus text format: line 1, column 16: no such type: \"gauges\""},
        Case{"TYPE going on", "# TYPE a gauge x\n",
             "error: not the Prometheus text format: line 1, column 16: a TYPE line goes on after its type "
             "with "
             "\"x\""},
        Case{"a syntax error after a type problem drops everything",
             "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 0.5\n<html>\n",
             "error: not the Prometheus text format: line 2, column 1: expected a metric name, \"#\" or the "
             "end "
             "of a blank line, found \"<\""}));

TEST(Fixture, TheNodesBodyDecodes) {
  // Captured from a real node (data/capture.sh): queues in two vhosts, one of them a quorum queue,
  // names with a tab and an accent, one not matching in upper case, telemetry families after them.
  const std::string body = readData("node-consumers.prom");
  EXPECT_EQ(decodeEveryWay(body, SampleFilter{"ecallmgr_fs_conferences_shared", std::nullopt}),
            "ok; node [quenlor-test-28138@localhost]\n"
            "[/] [ecallmgr_fs_conferences_shared_room1] 1\n"
            "[/] [ecallmgr_fs_conferences_shared_room2] 3\n"
            "[/] [caf\xC3\xA9_ecallmgr_fs_conferences_shared] 1\n"
            "[/] [ecallmgr_fs_conferences_shared_quorum] 2\n"
            "[other vhost] [ecallmgr_fs_conferences_shared_room1] 1\n"
            "[/] [ECALLMGR_FS_CONFERENCES_SHARED_UPPER] 0");
  const Expected<ConsumerCounts> all = decodeConsumerCounts(body);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->queues.size(), 8u);
  const Expected<ConsumerCounts> oneVhost =
      decodeConsumerCounts(body, SampleFilter{"ecallmgr_fs_conferences_shared", "other vhost"});
  ASSERT_TRUE(oneVhost);
  ASSERT_EQ(oneVhost->queues.size(), 1u);
  EXPECT_EQ(oneVhost->queues[0].vhost, "other vhost");
}

TEST(Fixture, TheNodesUnescapedQuoteIsNotTheFormat) {
  // The node writes a queue named back\slash"quote as it is; the collector's parser refuses that too.
  EXPECT_EQ(
      describe(decodeConsumerCounts(readData("node-unescaped-quote.prom"))),
      "error: not the Prometheus text format: line 11, column 57: a label value holds the unknown escape "
      "\\\"s\"");
}

TEST(Fixture, EveryCutOfTheBodyIsRefusedOrDecodesAPrefix) {
  // The body cut short at any byte: a cut inside a line is an error naming that line; a cut at a line's
  // end decodes the lines before it.
  const std::string body = readData("node-consumers.prom");
  for (std::size_t size = 0; size < body.size(); ++size) {
    const Expected<ConsumerCounts> decoded = decodeConsumerCounts(body.substr(0, size));
    const bool atLineEnd = size == 0 || body[size - 1] == '\n';
    ASSERT_EQ(decoded.ok(), atLineEnd) << "cut at " << size << ": " << describe(decoded);
    if (!atLineEnd) {
      const auto line = std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size), '\n') + 1;
      EXPECT_NE(decoded.error().message.find("line " + std::to_string(line) + ", "), std::string::npos)
          << decoded.error().message;
    }
  }
}

// ---- bounds

std::string samples(int count, const std::string& queuePrefix = "q") {
  std::string body;
  for (int i = 0; i < count; ++i)
    body += "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"" + queuePrefix + std::to_string(i) +
            "\"} 1\n";
  return body;
}

TEST(Bounds, SamplesCountAcrossEndpointsAndOnlyKeptOnes) {
  ConsumerCountDecoder decoder(SampleFilter{"q", std::nullopt});
  decoder.feed(samples(3) + samples(5, "other"));
  EXPECT_EQ(decoder.passedBound({.maxSamples = 3}), std::nullopt);
  EXPECT_EQ(decoder.passedBound({.maxSamples = 4, .samplesBefore = 1}), std::nullopt);
  EXPECT_EQ(decoder.passedBound({.maxSamples = 4, .samplesBefore = 2}), PassedBound::samples);
  EXPECT_EQ(decoder.passedBound({.maxSamples = 2}), PassedBound::samples);
  EXPECT_EQ(decoder.passedBound({.maxSamples = 0, .samplesBefore = 100}), std::nullopt);
}

TEST(Bounds, AQueueNameStillBeingReadStopsAnEndlessBody) {
  ConsumerCountDecoder decoder;
  decoder.feed("rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"");
  const std::string piece(1000, 'x');
  int pieces = 0;
  while (!decoder.passedBound({.maxText = 4096}) && pieces < 100) {
    decoder.feed(piece);
    ++pieces;
  }
  EXPECT_EQ(pieces, 5);
  EXPECT_EQ(decoder.passedBound({.maxText = 4096}), PassedBound::text);
}

TEST(Bounds, TextCountsDecodedBytesOfEveryNamedValue) {
  const std::string name(100, 'n');
  for (const std::string& body : {"rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"" + name + "\"} 1\n",
                                  "rabbitmq_detailed_queue_consumers{vhost=\"" + name + "\",queue=\"q\"} 1\n",
                                  "rabbitmq_identity_info{rabbitmq_node=\"" + name + "\"} 1\n"}) {
    ConsumerCountDecoder decoder(SampleFilter{"no such queue", std::nullopt});
    decoder.feed(body);
    EXPECT_EQ(decoder.passedBound({.maxText = 100}), std::nullopt) << body;
    EXPECT_EQ(decoder.passedBound({.maxText = 99}), PassedBound::text) << body;
  }
  // Escapes count decoded; labels of no meaning here are not held, so they count nothing.
  ConsumerCountDecoder decoder;
  decoder.feed("rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"\\\\\\\\\",x=\"" + name + "\"} 1\n");
  EXPECT_EQ(decoder.passedBound({.maxText = 2}), std::nullopt);
  EXPECT_EQ(decoder.passedBound({.maxText = 1}), PassedBound::text);
}

TEST(Decoder, AfterASyntaxErrorPiecesAreDroppedAndFinishStartsAfresh) {
  ConsumerCountDecoder decoder(SampleFilter{"a", std::nullopt});
  decoder.feed("<html>");
  EXPECT_TRUE(decoder.failed());
  decoder.feed(samples(1, "a"));
  EXPECT_FALSE(decoder.finish().ok());
  EXPECT_FALSE(decoder.failed());
  decoder.feed(samples(2, "a") + samples(1, "b"));
  EXPECT_EQ(describe(decoder.finish()), "ok; no node\n[/] [a0] 1\n[/] [a1] 1");
}

}  // namespace
}  // namespace quenlor::exposition
