/*
 * Pins the exact text formatMetricLine builds from a QueueItem: a fixed metric name, the name and
 * node as labels, then the consumer count. The first test runs a table of items; the others take
 * single items whose bytes could break the line or that ask for the vhost label. Expected lines
 * are spelled out in full, so a changed space or label order fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "listing/metric_line.hpp"

namespace quenlor::listing {
namespace {

struct LineCase {
  QueueItem item;
  std::string line;
};

TEST(FormatMetricLine, FixedNameLabelsAndCount) {
  // Items are filled by position: count, name, node, vhost. The vhost is missing from these lines
  // because its label is off by default. Text holding a NUL is built with its length, 7, since a
  // plain literal would end at the NUL.
  const LineCase cases[] = {
      {{3, "conf_a", "node1", "/"},
       R"(ecallmgr_fs_conferences_shared{conference_name="conf_a", node_name="node1"} 3)"},
      {{0, "", "", ""}, R"(ecallmgr_fs_conferences_shared{conference_name="", node_name=""} 0)"},
      {{-2, "q", "n", "v"}, R"(ecallmgr_fs_conferences_shared{conference_name="q", node_name="n"} -2)"},
      {{std::numeric_limits<std::int64_t>::max(), "q", "n", "v"},
       R"(ecallmgr_fs_conferences_shared{conference_name="q", node_name="n"} 9223372036854775807)"},
      {{std::numeric_limits<std::int64_t>::min(), "q", "n", "v"},
       R"(ecallmgr_fs_conferences_shared{conference_name="q", node_name="n"} -9223372036854775808)"},
      // The line is text, never a format.
      {{1, "%s%d%n%%", "100%", "v"},
       R"(ecallmgr_fs_conferences_shared{conference_name="%s%d%n%%", node_name="100%"} 1)"},
      // Bytes pass as they are, NUL and carriage return included.
      {{1, std::string("a\0b\r\xEF\xBF\xBD", 7), "n", "v"},
       "ecallmgr_fs_conferences_shared{conference_name=\"" + std::string("a\0b\r\xEF\xBF\xBD", 7) +
           "\", node_name=\"n\"} 1"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(formatMetricLine(c.item), c.line);
}

TEST(FormatMetricLine, LabelValuesCannotEndEarlyOrSplitTheLine) {
  // Written raw, this name would close its label after a and start a second line reading
  // forged{x=.
  const QueueItem item{5, "a\"} 1\nforged{x=\"", "n\\\"\n", "v\"\n"};
  const std::string line = formatMetricLine(item);
  EXPECT_EQ(
      line,
      R"(ecallmgr_fs_conferences_shared{conference_name="a\"} 1\nforged{x=\"", node_name="n\\\"\n"} 5)");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(
      formatMetricLine(item, {.vhost = true}),
      R"(ecallmgr_fs_conferences_shared{conference_name="a\"} 1\nforged{x=\"", node_name="n\\\"\n", vhost="v\"\n"} 5)");
}

// The vhost comes after the other two labels, so the series of a single-vhost broker keep their
// first labels when the switch is turned on.
TEST(FormatMetricLine, VhostLabelLast) {
  const QueueItem item{2, "q", "rabbit@a", "/"};
  EXPECT_EQ(formatMetricLine(item, {.vhost = true}),
            R"(ecallmgr_fs_conferences_shared{conference_name="q", node_name="rabbit@a", vhost="/"} 2)");
  EXPECT_EQ(formatMetricLine(item),
            R"(ecallmgr_fs_conferences_shared{conference_name="q", node_name="rabbit@a"} 2)");
}

}  // namespace
}  // namespace quenlor::listing
