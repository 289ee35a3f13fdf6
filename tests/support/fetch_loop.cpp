#include "support/fetch_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

namespace quenlor::broker::testing {

namespace asio = boost::asio;

namespace {

// Every wait for a fetch is bounded: a test that hangs fails instead.
constexpr std::chrono::seconds longestFetch{60};

}  // namespace

Expected<FetchedListing> FetchLoop::fetch(BrokerClient& client, const std::string& url,
                                          const std::string& username, const std::string& password,
                                          BodySink& body, std::function<bool()> cancelWhen,
                                          const FetchDeadline* deadline) {
  std::optional<Expected<FetchedListing>> result;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      context_,
      [&]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        result.emplace(co_await client.fetchQueueListing(url, username, password, body, deadline));
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer pollTimer(context_);
  std::function<void()> pollAgain = [&] {
    pollTimer.expires_after(std::chrono::milliseconds(5));
    pollTimer.async_wait([&](const boost::system::error_code& ec) {
      if (ec || result) return;
      if (cancelWhen()) return cancel.emit(asio::cancellation_type::terminal);
      pollAgain();
    });
  };
  if (cancelWhen) pollAgain();
  context_.restart();
  const auto until = std::chrono::steady_clock::now() + longestFetch;
  while (!result && std::chrono::steady_clock::now() < until) {
    if (context_.run_one_for(std::chrono::milliseconds(100)) == 0 && context_.stopped()) context_.restart();
  }
  pollTimer.cancel();
  context_.poll();  // the poll timer's end, so nothing on the loop points at this frame any more
  if (!result) return Error{ErrorKind::broker, "the test's fetch did not end in time"};
  return std::move(*result);
}

void FetchLoop::runFor(std::chrono::milliseconds time) {
  context_.restart();
  context_.run_for(time);
}

}  // namespace quenlor::broker::testing
