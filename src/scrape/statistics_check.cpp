/*
 * Answers from a per-address memory while the entry is fresh, else streams the broker's overview
 * through a size-capped sink into a decoder. Only a 2xx answer that decodes is stored, so after
 * any other result the next call asks again.
 */
#include "scrape/statistics_check.hpp"

#include "listing/broker_overview.hpp"

namespace quenlor::scrape {

const std::string_view statisticsOffLine =
    "the broker's queue listing has no consumer counts: its management statistics are off "
    "(management_agent.disable_metrics_collector); read the counts from each node's Prometheus endpoint "
    "with -broker.metrics-url";

namespace {

class OverviewSink final : public broker::BodySink {
 public:
  Expected<void> consume(std::string_view piece) override {
    // An overview is a few kilobytes; a body far beyond that is not one.
    taken_ += piece.size();
    // Checked before decoding, so the piece that crosses the limit never reaches the decoder;
    // exactly 4194304 bytes still pass.
    if (taken_ > largest) return Error{ErrorKind::broker, "the broker's overview is too large"};
    decoder.feed(piece);
    return {};
  }
  listing::BrokerOverviewDecoder decoder;

 private:
  static constexpr std::size_t largest = std::size_t{4} << 20;
  std::size_t taken_ = 0;
};

}  // namespace

boost::asio::awaitable<Expected<bool>> StatisticsCheck::statisticsOff(
    broker::BrokerClient& broker, const std::string& base, std::size_t url, const std::string& username,
    const std::string& password, const broker::FetchDeadline* deadline) {
  const auto now = std::chrono::steady_clock::now();
  {
    // Released before the fetch suspends, so other loops never block on it meanwhile; scrapes that
    // miss together each fetch, and the last to store wins.
    const std::lock_guard held(lock_);
    if (const auto& known = known_.at(url); known && now - known->at < remembered) co_return known->off;
  }
  OverviewSink sink;
  auto fetched =
      co_await broker.fetchQueueListing(broker::makeOverviewUri(base), username, password, sink, deadline);
  if (!fetched) {
    const ErrorKind kind = fetched.error().kind;
    if (kind == ErrorKind::cancelled || kind == ErrorKind::timedOut) co_return fetched.error();
    co_return false;
  }
  if (fetched->status < 200 || fetched->status > 299) co_return false;
  auto overview = sink.decoder.finish();
  if (!overview) co_return false;
  const bool off = overview->statisticsDisabled.value_or(false);
  const std::lock_guard held(lock_);
  // Stamped after the fetch, not with `now`: an answer that took 5 s still holds for its full 60
  // s.
  known_.at(url) = Known{std::chrono::steady_clock::now(), off};
  co_return off;
}

}  // namespace quenlor::scrape
