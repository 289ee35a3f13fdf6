#include "scrape/page_walk.hpp"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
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

class DecoderSink final : public broker::BodySink {
 public:
  void consume(std::string_view piece) override { decoder.feed(piece); }
  listing::QueueListingDecoder decoder;
};

std::string seriesKey(const listing::QueueItem& item) {
  std::string key = item.Name;
  key += '\0';
  key += item.Node;
  return key;
}

// The walk in flight: one page fetched at a time, on the loop.
class PageWalk final : public std::enable_shared_from_this<PageWalk> {
 public:
  PageWalk(const boost::asio::any_io_executor& loop, broker::BrokerClient& broker, PageRequest asked,
           WalkDone done)
      : loop_(loop), broker_(broker), asked_(std::move(asked)), done_(std::move(done)) {}

  void fetch(std::int64_t page) {
    page_ = page;
    sink_.emplace();
    const std::string uri = page == 1 ? broker::makeUri(asked_.url, asked_.consumer, asked_.shape)
                                      : broker::makePageUri(asked_.url, asked_.consumer, page, asked_.shape);
    broker_.startQueueListingFetch(loop_, uri, asked_.username, asked_.password, *sink_, asked_.clientGone,
                                   asked_.deadline,
                                   [self = shared_from_this()](Expected<broker::FetchedListing> fetched) {
                                     self->fetched(std::move(fetched));
                                   });
  }

 private:
  void fetched(Expected<broker::FetchedListing> fetched) {
    auto page = pageOf(std::move(fetched));
    if (!page) {
      Error error = page.error();
      // Where the walk was tells whether a larger page size would have helped.
      if (page_ > 1 && error.kind == ErrorKind::timedOut)
        error.message += " (page " + std::to_string(page_) + " of " + std::to_string(pageCount_) + ")";
      return finish(std::move(error));
    }
    if (page_ == 1) {
      noteTypeError(*page);
      items_ = std::move(page->response.Items);
      if (page->page != 1 || !page->pageCount || *page->pageCount <= 1) return finish(std::move(items_));
      pageCount_ = *page->pageCount;
      for (const listing::QueueItem& item : items_) written_.insert(seriesKey(item));
    } else {
      if (page->page != page_ || page->response.Items.empty()) return finish(std::move(items_));
      noteTypeError(*page);
      const std::size_t before = items_.size();
      for (listing::QueueItem& item : page->response.Items) {
        if (!written_.contains(seriesKey(item))) items_.push_back(std::move(item));
      }
      for (std::size_t i = before; i < items_.size(); ++i) written_.insert(seriesKey(items_[i]));
    }
    if (page_ == pageCount_) return finish(std::move(items_));
    fetch(page_ + 1);
  }

  // One page of the listing: its fetch, its status, its body.
  Expected<listing::DecodedListing> pageOf(Expected<broker::FetchedListing> fetched) {
    if (!fetched) return fetched.error();
    if (fetched->status < 200 || fetched->status > 299) return broker::unexpectedStatusError(*fetched);
    auto decoded = sink_->decoder.finish();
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

  void finish(Expected<std::vector<listing::QueueItem>> outcome) {
    sink_.reset();
    written_.clear();
    const WalkDone done = std::move(done_);
    done(std::move(outcome));
  }

  boost::asio::any_io_executor loop_;
  broker::BrokerClient& broker_;
  const PageRequest asked_;
  WalkDone done_;
  std::int64_t page_ = 1;
  std::int64_t pageCount_ = 1;
  std::optional<DecoderSink> sink_;
  std::vector<listing::QueueItem> items_;
  std::unordered_set<std::string> written_;
  bool noticePrinted_ = false;
};

}  // namespace

void startPageWalk(const boost::asio::any_io_executor& loop, broker::BrokerClient& broker, PageRequest asked,
                   WalkDone done) {
  std::make_shared<PageWalk>(loop, broker, std::move(asked), std::move(done))->fetch(1);
}

}  // namespace quenlor::scrape
