#include "scrape/page_walk.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/print_line.hpp"
#include "base/quote_text.hpp"
#include "base/write_all.hpp"
#include "broker/error_text.hpp"
#include "log/process_log.hpp"

namespace quenlor::scrape {

namespace {

// The decode notice goes to standard output in one write, so overlapping scrapes never mix it.
void printDecodeNotice() {
  writeAll(STDOUT_FILENO, printLineText({"Can not unmarshal JSON"}));
}

// Each piece into the resumable decoder as it arrives; a listing past its bounds stops the fetch.
class DecoderSink final : public broker::BodySink {
 public:
  using Charge = std::function<Expected<void>(std::size_t decoderBytes)>;
  DecoderSink(listing::ListingBounds bounds, Charge charge) : bounds_(bounds), charge_(std::move(charge)) {}
  Expected<void> consume(std::string_view piece) override {
    decoder.feed(piece);
    if (auto charged = charge_(decoder.heldBytes()); !charged) return charged;
    const auto passed = decoder.passedBound(bounds_);
    if (!passed) return {};
    if (*passed == listing::PassedBound::items) {
      return Error{ErrorKind::broker, "the broker's listing holds more than " +
                                          std::to_string(bounds_.maxItems) + " queues (-broker.max-queues)"};
    }
    return Error{ErrorKind::broker, "the broker's listing holds a queue name, node or vhost longer than " +
                                        std::to_string(bounds_.maxText) + " bytes"};
  }
  listing::QueueListingDecoder decoder;

 private:
  listing::ListingBounds bounds_;
  Charge charge_;
};

// A queue is its vhost and its name: two vhosts' queues of one name are two queues.
std::string queueKey(const listing::QueueItem& item) {
  std::string key = item.Vhost;
  key += '\0';
  key += item.Name;
  return key;
}

// A key among the seen, beyond its text: the set's node and the string itself.
constexpr std::size_t seenKeyBytes = 64;

// A broker that says it cannot serve now; a cluster's other node may.
bool unavailable(long status) {
  return status == 502 || status == 503 || status == 504;
}

// The walk on one address: what the pages so far brought, and what is known of the rest.
class PageWalk {
 public:
  PageWalk(const PageRequest& asked, std::string_view url, bool othersLeft)
      : asked_(asked), url_(url), othersLeft_(othersLeft) {}
  // What it held is its caller's to count from here on.
  ~PageWalk() {
    if (asked_.held != nullptr) asked_.held->drop(charged_);
  }
  PageWalk(const PageWalk&) = delete;
  PageWalk& operator=(const PageWalk&) = delete;

  boost::asio::awaitable<Expected<std::vector<listing::QueueItem>>> run(broker::BrokerClient& broker) {
    for (std::int64_t page = 1;; ++page) {
      DecoderSink sink({.maxItems = asked_.maxQueues, .itemsBefore = items_.size()},
                       [this](std::size_t decoderBytes) { return charge(decoderBytes); });
      const std::string uri = page == 1 ? broker::makeUri(url_, asked_.consumer, asked_.shape)
                                        : broker::makePageUri(url_, asked_.consumer, page, asked_.shape);
      if (asked_.asking) asked_.asking(broker::maskPassword(uri));
      if (asked_.requestsSent != nullptr) asked_.requestsSent->fetch_add(1, std::memory_order_relaxed);
      const std::optional<broker::FetchDeadline> deadline = pageDeadline();
      auto fetched = co_await broker.fetchQueueListing(uri, asked_.username, asked_.password, sink,
                                                       deadline ? &*deadline : nullptr);
      auto decoded = pageOf(std::move(fetched), sink);
      if (!decoded) {
        Error error = decoded.error();
        // Where the walk was tells whether a larger page size would have helped.
        if (page > 1 && error.kind == ErrorKind::timedOut)
          error.message += " (page " + std::to_string(page) + " of " + std::to_string(pageCount_) + ")";
        co_return error;
      }
      const bool more = take(page, *decoded);
      if (auto charged = charge(0); !charged) co_return charged.error();
      if (!more) co_return std::move(items_);
    }
  }

 private:
  // What the walk holds now: the pages taken, with `decoderBytes` of the one being read. The
  // charge follows it up and down.
  Expected<void> charge(std::size_t decoderBytes) {
    if (asked_.held == nullptr) return {};
    const std::size_t now = keptBytes_ + decoderBytes;
    if (now < charged_) {
      asked_.held->drop(charged_ - now);
    } else if (now > charged_) {
      if (auto added = asked_.held->add(now - charged_); !added) return added;
    }
    charged_ = now;
    return {};
  }

  // A queue kept by the walk, with its key among those seen when there are pages to come.
  void keep(const listing::QueueItem& item, bool seen) {
    keptBytes_ += queueItemBytes(item);
    if (seen) keptBytes_ += seenKeyBytes + item.Vhost.size() + item.Name.size();
  }

  // The scrape's deadline; while another address is left, this one must begin to respond within
  // half the time left, so a node that accepts and never responds leaves the rest to the next.
  std::optional<broker::FetchDeadline> pageDeadline() const {
    if (asked_.deadline == nullptr) return std::nullopt;
    broker::FetchDeadline deadline = *asked_.deadline;
    if (othersLeft_) {
      const auto now = std::chrono::steady_clock::now();
      if (deadline.at > now)
        deadline.respondWithin = std::chrono::ceil<std::chrono::milliseconds>((deadline.at - now) / 2);
    }
    return deadline;
  }

  // The page's items into the walk; false once the walk is over.
  bool take(std::int64_t page, listing::DecodedListing& decoded) {
    if (page == 1) {
      noteTypeError(decoded);
      items_ = std::move(decoded.response.Items);
      if (decoded.page != 1 || !decoded.pageCount || *decoded.pageCount <= 1) {
        for (const listing::QueueItem& item : items_) keep(item, false);
        return false;
      }
      pageCount_ = *decoded.pageCount;
      for (const listing::QueueItem& item : items_) {
        seen_.insert(queueKey(item));
        keep(item, true);
      }
      return true;
    }
    if (decoded.page != page || decoded.response.Items.empty()) return false;
    noteTypeError(decoded);
    const std::size_t before = items_.size();
    for (listing::QueueItem& item : decoded.response.Items) {
      if (!seen_.contains(queueKey(item))) items_.push_back(std::move(item));
    }
    for (std::size_t i = before; i < items_.size(); ++i) {
      seen_.insert(queueKey(items_[i]));
      keep(items_[i], true);
    }
    return page < pageCount_;
  }

  // One page of the listing: its fetch, its status, its body.
  static Expected<listing::DecodedListing> pageOf(Expected<broker::FetchedListing> fetched,
                                                  DecoderSink& sink) {
    if (!fetched) return fetched.error();
    if (fetched->status < 200 || fetched->status > 299) {
      Error refused = broker::unexpectedStatusError(*fetched);
      if (unavailable(fetched->status)) refused.kind = ErrorKind::unreachable;
      return refused;
    }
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
  std::string_view url_;
  bool othersLeft_;
  std::int64_t pageCount_ = 1;
  std::vector<listing::QueueItem> items_;
  std::unordered_set<std::string> seen_;
  bool noticePrinted_ = false;
  std::size_t keptBytes_ = 0;  // of items_ and seen_
  std::size_t charged_ = 0;    // to asked_.held, by this walk on this address
};

// The queues without a count moved out, the others left in place: on a broker whose every queue is
// counted nothing is moved.
WalkedListing split(std::vector<listing::QueueItem> items, std::size_t url) {
  WalkedListing walked;
  walked.url = url;
  const auto uncounted = std::stable_partition(
      items.begin(), items.end(), [](const listing::QueueItem& item) { return item.Consumers.has_value(); });
  walked.uncounted.assign(std::make_move_iterator(uncounted), std::make_move_iterator(items.end()));
  items.erase(uncounted, items.end());
  walked.counted = std::move(items);
  return walked;
}

}  // namespace

boost::asio::awaitable<Expected<WalkedListing>> walkPages(broker::BrokerClient& broker,
                                                          const PageRequest& asked) {
  const std::size_t count = asked.urls.size();
  const std::size_t first =
      asked.preferred != nullptr ? asked.preferred->load(std::memory_order_relaxed) % count : 0;
  // The address that responded last, then the others in their order.
  std::vector<std::size_t> order{first};
  for (std::size_t i = 0; i < count; ++i) {
    if (i != first) order.push_back(i);
  }
  for (std::size_t tried = 0;; ++tried) {
    const std::size_t url = order[tried];
    const bool othersLeft = tried + 1 < count;
    PageWalk walk(asked, asked.urls[url], othersLeft);
    auto items = co_await walk.run(broker);
    if (items) {
      if (asked.preferred != nullptr) asked.preferred->store(url, std::memory_order_relaxed);
      co_return split(std::move(*items), url);
    }
    if (items.error().kind != ErrorKind::unreachable || !othersLeft) {
      Error failed = items.error();
      // The walk's failure is the broker's, whichever way the last address failed.
      if (failed.kind == ErrorKind::unreachable) failed.kind = ErrorKind::broker;
      co_return failed;
    }
    const std::string& next = asked.urls[order[tried + 1]];
    log::ProcessLog::instance().writeLine(
        {"fail-over to " + quoteText(broker::maskPassword(next)) + ": " + items.error().message});
    if (asked.failovers != nullptr) asked.failovers->fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace quenlor::scrape
