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

// The metric line without its line feed; label values escaped for the text exposition format.
std::string formatMetricLine(const QueueItem& item);

}  // namespace quenlor::listing
