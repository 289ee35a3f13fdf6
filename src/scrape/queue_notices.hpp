#pragma once
// What a scrape tells the operator about the queues it could not report as the broker means them:
// queues of one name on several vhosts whose lines carry the same labels, and queues listed without a
// consumer count.

#include <optional>
#include <string>
#include <vector>

#include "listing/queue_listing.hpp"

namespace quenlor::scrape {

// The line naming the first queue whose lines on two or more vhosts carry the same labels (its
// name and node), and the switch that tells them apart; none when every line's labels differ. It costs
// a listing of one vhost one comparison a queue.
std::optional<std::string> sharedLabelsLine(const std::vector<listing::QueueItem>& counted);

// The line naming the queues listed without a count, a few of them by name; none when there are none.
std::optional<std::string> uncountedLine(const std::vector<listing::QueueItem>& uncounted);

}  // namespace quenlor::scrape
