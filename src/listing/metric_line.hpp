#pragma once
// The exposition line of one queue.

#include <string>
#include <string_view>

#include "listing/queue_listing.hpp"

namespace quenlor::listing {

// The name of the queues' metric. It is fixed, and does not follow -consumer even though it equals
// that option's default: the collector's recording rules, alerts and dashboards name it, so a
// different filter must not rename the series.
inline constexpr std::string_view queueConsumersMetric = "ecallmgr_fs_conferences_shared";

// Which labels a line carries beyond the queue's name and node.
struct LineLabels {
  bool vhost = false;  // vhost="..." after the other two, so queues of one name on two vhosts differ
};

// `value` as a label value of the text exposition format: a raw quote would end the value, a raw
// line feed the line, so a queue name could otherwise forge lines of its own.
void appendLabelValue(std::string& out, std::string_view value);

// The metric line of a counted queue without its line feed; label values escaped for the text
// exposition format. A queue without a count has no line: the caller leaves it out.
std::string formatMetricLine(const QueueItem& item, LineLabels labels = {});

}  // namespace quenlor::listing
