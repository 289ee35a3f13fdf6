// Where a fetch runs: on its own loop when an idle broker connection waits there or nowhere, else
// on a loop where one waits (broker/connection_pool).

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "broker/error_text.hpp"
#include "broker/queue_query.hpp"

namespace quenlor::broker {

namespace asio = boost::asio;

asio::awaitable<Expected<FetchedListing>> BrokerClient::fetchQueueListing(
    std::string url, std::string username, std::string password, BodySink& body,
    const FetchDeadline* deadline, SendCredentials send) {
  // Here first: fetches one after another use one connection, whichever loop their clients came
  // in on.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  PoolHold claim = runtime()->pool()->claim(&CurlLoop::of(here));
  if (!claim || claim.loop() == &CurlLoop::of(here))
    co_return co_await fetchOnThisLoop(claim, std::move(url), std::move(username), std::move(password), body,
                                       deadline, send);
  // What the work refers to stays in this frame: it is resumed only once the work has ended or
  // can no longer run.
  std::optional<Expected<FetchedListing>> fetched;
  const bool ended = co_await runOnClaimedLoop(claim, [&]() -> asio::awaitable<void> {
    fetched.emplace(co_await fetchOnThisLoop(claim, url, username, password, body, deadline, send));
  });
  if (!ended || !fetched)
    co_return operationError("Get", maskPassword(url), "the event loop of the fetch ended");
  co_return std::move(*fetched);
}

}  // namespace quenlor::broker
