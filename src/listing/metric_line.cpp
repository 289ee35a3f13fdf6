/*
 * Builds the text line for one queue from its name, node, optional vhost and consumer count,
 * passing each label value through one escaping routine.
 */
#include "listing/metric_line.hpp"

#include <charconv>
#include <string_view>

namespace quenlor::listing {

void appendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

std::string formatMetricLine(const QueueItem& item, LineLabels labels) {
  std::string line;
  // An estimate only: escaping can lengthen the values, and the string then grows.
  line.reserve(96 + item.Name.size() + item.Node.size() + (labels.vhost ? 10 + item.Vhost.size() : 0));
  line += queueConsumersMetric;
  line += "{conference_name=\"";
  appendLabelValue(line, item.Name);
  line += "\", node_name=\"";
  appendLabelValue(line, item.Node);
  if (labels.vhost) {
    line += "\", vhost=\"";
    appendLabelValue(line, item.Vhost);
  }
  line += "\"} ";
  // A signed 64-bit integer takes at most 20 characters, so the conversion cannot run out of room.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, item.Consumers.value_or(0));
  line.append(digits, end);
  return line;
}

}  // namespace quenlor::listing
