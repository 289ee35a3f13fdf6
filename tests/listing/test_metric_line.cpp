/*
 * Checks the exact text formatMetricLine makes of one QueueItem. A table fixes the label order,
 * the signed 64-bit range of the count and the bytes copied unchanged; a second test covers the
 * characters that must be escaped.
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
  // The sample with a NUL gives its length, 7, because a plain literal would end at the NUL and
  // test just "a".
  const LineCase cases[] = {
      {{3, "conf_a", "node1"},
       R"(ecallmgr_fs_conferences_shared{conference_name="conf_a", node_name="node1"} 3)"},
      {{0, "", ""}, R"(ecallmgr_fs_conferences_shared{conference_name="", node_name=""} 0)"},
      {{-2, "q", "n"}, R"(ecallmgr_fs_conferences_shared{conference_name="q", node_name="n"} -2)"},
      {{std::numeric_limits<std::int64_t>::max(), "q", "n"},
       R"(ecallmgr_fs_conferences_shared{conference_name="q", node_name="n"} 9223372036854775807)"},
      {{std::numeric_limits<std::int64_t>::min(), "q", "n"},
       R"(ecallmgr_fs_conferences_shared{conference_name="q", node_name="n"} -9223372036854775808)"},
      // The line is text, never a format.
      {{1, "%s%d%n%%", "100%"},
       R"(ecallmgr_fs_conferences_shared{conference_name="%s%d%n%%", node_name="100%"} 1)"},
      // Bytes pass as they are, NUL and carriage return included.
      {{1, std::string("a\0b\r\xEF\xBF\xBD", 7), "n"},
       "ecallmgr_fs_conferences_shared{conference_name=\"" + std::string("a\0b\r\xEF\xBF\xBD", 7) +
           "\", node_name=\"n\"} 1"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(formatMetricLine(c.item), c.line);
}

TEST(FormatMetricLine, LabelValuesCannotEndEarlyOrSplitTheLine) {
  // Unescaped, this name would close its label and begin a second metric line. In the node, the
  // backslash is doubled, the quote gains a backslash and the line feed becomes the two characters
  // \n.
  const QueueItem item{5, "a\"} 1\nforged{x=\"", "n\\\"\n"};
  const std::string line = formatMetricLine(item);
  EXPECT_EQ(
      line,
      R"(ecallmgr_fs_conferences_shared{conference_name="a\"} 1\nforged{x=\"", node_name="n\\\"\n"} 5)");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace quenlor::listing
