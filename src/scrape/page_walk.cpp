#include "scrape/page_walk.hpp"

#include <unistd.h>

#include <string_view>
#include <unordered_set>
#include <utility>

#include "print_line.hpp"
#include "write_all.hpp"

namespace quenlor::scrape {

namespace {

// The decode notice goes to standard output in one write, so overlapping scrapes never mix it.
void printDecodeNotice() {
  writeAll(STDOUT_FILENO, printLineText({"Can not unmarshal JSON"}));
}

class DecoderSink final : public broker::BodySink {
 public:
  void consume(std::string_view piece) override { decoder.feed(piece); }
  listing::QueueListingDecoder decoder;
};

// One page of the listing: fetched, its status checked, decoded.
Expected<listing::DecodedListing> fetchPage(broker::BrokerClient& broker, const PageRequest& asked,
                                            const std::string& uri) {
  DecoderSink sink;
  auto fetched =
      broker.fetchQueueListing(uri, asked.username, asked.password, sink, asked.clientGone, asked.deadline);
  if (!fetched) return fetched.error();
  if (fetched->status < 200 || fetched->status > 299) return broker::unexpectedStatusError(*fetched);
  auto decoded = sink.decoder.finish();
  if (!decoded) {
    printDecodeNotice();
    return Error{ErrorKind::listing,
                 "the broker's answer is not a queue listing: " + decoded.error().message};
  }
  return std::move(*decoded);
}

std::string seriesKey(const listing::QueueItem& item) {
  std::string key = item.Name;
  key += '\0';
  key += item.Node;
  return key;
}

}  // namespace

Expected<std::vector<listing::QueueItem>> walkPages(broker::BrokerClient& broker, const PageRequest& asked) {
  // A type error on any page is told once for the walk; its items are kept.
  bool noticePrinted = false;
  auto noteTypeError = [&](const listing::DecodedListing& page) {
    if (!page.typeError || noticePrinted) return;
    printDecodeNotice();
    noticePrinted = true;
  };
  auto first = fetchPage(broker, asked, broker::makeUri(asked.url, asked.consumer, asked.shape));
  if (!first) return first.error();
  noteTypeError(*first);
  std::vector<listing::QueueItem> items = std::move(first->response.Items);
  if (first->page != 1 || !first->pageCount || *first->pageCount <= 1) return items;

  std::unordered_set<std::string> written;
  for (const listing::QueueItem& item : items) written.insert(seriesKey(item));
  for (std::int64_t page = 2; page <= *first->pageCount; ++page) {
    auto next = fetchPage(broker, asked, broker::makePageUri(asked.url, asked.consumer, page, asked.shape));
    if (!next) {
      Error error = next.error();
      // Where the walk was tells whether a larger page size would have helped.
      if (error.kind == ErrorKind::timedOut)
        error.message += " (page " + std::to_string(page) + " of " + std::to_string(*first->pageCount) + ")";
      return error;
    }
    if (next->page != page || next->response.Items.empty()) break;
    noteTypeError(*next);
    const std::size_t before = items.size();
    for (listing::QueueItem& item : next->response.Items) {
      if (!written.contains(seriesKey(item))) items.push_back(std::move(item));
    }
    for (std::size_t i = before; i < items.size(); ++i) written.insert(seriesKey(items[i]));
  }
  return items;
}

}  // namespace quenlor::scrape
