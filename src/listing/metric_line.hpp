#pragma once
// The exposition line of one queue.

#include <string>

#include "listing/queue_listing.hpp"

namespace quenlor::listing {

// The metric line without its line feed; label values escaped for the text exposition format.
std::string formatMetricLine(const QueueItem& item);

}  // namespace quenlor::listing
