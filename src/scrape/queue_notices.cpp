/*
 * Builds the operator's notices from a scrape's queue lists, or returns nothing when there is
 * nothing to tell. The label check leaves early on a list of one vhost; otherwise it maps each
 * name and node pair to the index where it first appeared, then goes through the list again for
 * the vhosts of the one pair it reports. The notice on missing counts needs only the list's size
 * and its first names.
 */
#include "scrape/queue_notices.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/quote_text.hpp"

namespace quenlor::scrape {

namespace {

// "a", "a and b", "a, b and c".
std::string quotedList(const std::vector<std::string_view>& texts) {
  std::string list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) list += i + 1 == texts.size() ? " and " : ", ";
    list += quoteText(texts[i]);
  }
  return list;
}

// The zero byte keeps name "ab" on node "c" apart from name "a" on node "bc". The view points into
// scratch and the next call overwrites it, so the caller copies it into the map's key at once.
std::string_view labelsKey(const listing::QueueItem& item, std::string& scratch) {
  scratch = item.Name;
  scratch += '\0';
  scratch += item.Node;
  return scratch;
}

}  // namespace

std::optional<std::string> sharedLabelsLine(const std::vector<listing::QueueItem>& counted) {
  if (counted.empty()) return std::nullopt;
  const std::string& firstVhost = counted.front().Vhost;
  const bool oneVhost = std::all_of(counted.begin(), counted.end(),
                                    [&](const listing::QueueItem& item) { return item.Vhost == firstVhost; });
  if (oneVhost) return std::nullopt;
  // The labels of each line, and where they were first seen.
  std::unordered_map<std::string, std::size_t> firstWith;
  firstWith.reserve(counted.size());
  std::string scratch;
  std::optional<std::size_t> shared;
  std::size_t sharing = 0;
  for (std::size_t i = 0; i < counted.size(); ++i) {
    const auto [at, added] = firstWith.try_emplace(std::string(labelsKey(counted[i], scratch)), i);
    if (added) continue;
    if (!shared) shared = at->second;
    // Counts each repeat of labels other than the reported pair's: with queues a and b both on
    // vhosts x, y and z of one node, a is reported and b's two repeats make this 2.
    if (at->second != *shared) ++sharing;
  }
  if (!shared) return std::nullopt;
  const listing::QueueItem& queue = counted[*shared];
  std::vector<std::string_view> vhosts;
  for (const listing::QueueItem& item : counted) {
    if (item.Name == queue.Name && item.Node == queue.Node &&
        std::find(vhosts.begin(), vhosts.end(), item.Vhost) == vhosts.end())
      vhosts.push_back(item.Vhost);
  }
  std::string line = "queue " + quoteText(queue.Name) + " is listed on vhosts " + quotedList(vhosts) +
                     " under the same labels: -metric.vhost-label tells them apart";
  if (sharing > 0) line += " (and " + std::to_string(sharing) + " more lines alike)";
  return line;
}

std::optional<std::string> uncountedLine(const std::vector<listing::QueueItem>& uncounted) {
  if (uncounted.empty()) return std::nullopt;
  constexpr std::size_t named = 3;
  const bool one = uncounted.size() == 1;
  std::string line =
      std::to_string(uncounted.size()) +
      (one ? " queue has no line: the broker lists it without a consumer count (its node is "
             "down, or it is too new to be counted): "
           : " queues have no line: the broker lists them without a consumer count (their node "
             "is down, or they are too new to be counted): ");
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < std::min(named, uncounted.size()); ++i) names.push_back(uncounted[i].Name);
  if (uncounted.size() <= named) return line + quotedList(names);
  for (const std::string_view name : names) line += quoteText(name) + ", ";
  // Takes off the last ", ", which must be there since more than three queues got this far; five
  // queues end as "a", "b", "c" and 2 more.
  line.resize(line.size() - 2);
  return line + " and " + std::to_string(uncounted.size() - named) + " more";
}

}  // namespace quenlor::scrape
