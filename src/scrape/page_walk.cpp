#include "scrape/page_walk.hpp"

#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/print_line.hpp"
#include "base/write_all.hpp"

namespace quenlor::scrape {

namespace {

// The decode notice goes to standard output in one write, so overlapping scrapes never mix it.
void printDecodeNotice() {
  writeAll(STDOUT_FILENO, printLineText({"Can not unmarshal JSON"}));
}

// Each piece into the resumable decoder as it arrives; a listing past its bounds stops the fetch.
class DecoderSink final : public broker::BodySink {
 public:
  explicit DecoderSink(listing::ListingBounds bounds) : bounds_(bounds) {}
  Expected<void> consume(std::string_view piece) override {
    decoder.feed(piece);
    const auto passed = decoder.passedBound(bounds_);
    if (!passed) return {};
    if (*passed == listing::PassedBound::items) {
      return Error{ErrorKind::broker, "the broker's listing holds more than " +
                                          std::to_string(bounds_.maxItems) + " queues (-broker.max-queues)"};
    }
    return Error{ErrorKind::broker, "the broker's listing holds a queue name or node longer than " +
                                        std::to_string(bounds_.maxText) + " bytes"};
  }
  listing::QueueListingDecoder decoder;

 private:
  listing::ListingBounds bounds_;
};

std::string seriesKey(const listing::QueueItem& item) {
  std::string key = item.Name;
  key += '\0';
  key += item.Node;
  return key;
}

// The walk in flight: what the pages so far brought, and what is known of the rest.
class PageWalk {
 public:
  explicit PageWalk(const PageRequest& asked) : asked_(asked) {}

  boost::asio::awaitable<Expected<std::vector<listing::QueueItem>>> run(broker::BrokerClient& broker) {
    for (std::int64_t page = 1;; ++page) {
      DecoderSink sink({.maxItems = asked_.maxQueues, .itemsBefore = items_.size()});
      const std::string uri = page == 1
                                  ? broker::makeUri(asked_.url, asked_.consumer, asked_.shape)
                                  : broker::makePageUri(asked_.url, asked_.consumer, page, asked_.shape);
      if (asked_.requestsSent != nullptr) asked_.requestsSent->fetch_add(1, std::memory_order_relaxed);
      auto fetched =
          co_await broker.fetchQueueListing(uri, asked_.username, asked_.password, sink, asked_.deadline);
      auto decoded = pageOf(std::move(fetched), sink);
      if (!decoded) {
        Error error = decoded.error();
        // Where the walk was tells whether a larger page size would have helped.
        if (page > 1 && error.kind == ErrorKind::timedOut)
          error.message += " (page " + std::to_string(page) + " of " + std::to_string(pageCount_) + ")";
        co_return error;
      }
      if (!take(page, *decoded)) co_return std::move(items_);
    }
  }

 private:
  // The page's items into the walk; false once the walk is over.
  bool take(std::int64_t page, listing::DecodedListing& decoded) {
    if (page == 1) {
      noteTypeError(decoded);
      items_ = std::move(decoded.response.Items);
      if (decoded.page != 1 || !decoded.pageCount || *decoded.pageCount <= 1) return false;
      pageCount_ = *decoded.pageCount;
      for (const listing::QueueItem& item : items_) written_.insert(seriesKey(item));
      return true;
    }
    if (decoded.page != page || decoded.response.Items.empty()) return false;
    noteTypeError(decoded);
    const std::size_t before = items_.size();
    for (listing::QueueItem& item : decoded.response.Items) {
      if (!written_.contains(seriesKey(item))) items_.push_back(std::move(item));
    }
    for (std::size_t i = before; i < items_.size(); ++i) written_.insert(seriesKey(items_[i]));
    return page < pageCount_;
  }

  // One page of the listing: its fetch, its status, its body.
  static Expected<listing::DecodedListing> pageOf(Expected<broker::FetchedListing> fetched,
                                                  DecoderSink& sink) {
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

  // A type error on any page is told once for the walk; its items are kept.
  void noteTypeError(const listing::DecodedListing& page) {
    if (!page.typeError || noticePrinted_) return;
    printDecodeNotice();
    noticePrinted_ = true;
  }

  const PageRequest& asked_;
  std::int64_t pageCount_ = 1;
  std::vector<listing::QueueItem> items_;
  std::unordered_set<std::string> written_;
  bool noticePrinted_ = false;
};

}  // namespace

boost::asio::awaitable<Expected<std::vector<listing::QueueItem>>> walkPages(broker::BrokerClient& broker,
                                                                            const PageRequest& asked) {
  PageWalk walk(asked);
  co_return co_await walk.run(broker);
}

}  // namespace quenlor::scrape
