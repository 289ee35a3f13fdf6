#include "support/fetch_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <memory>
#include <optional>

namespace quenlor::broker::testing {

namespace asio = boost::asio;

namespace {

// Every wait for a fetch is bounded: a test that hangs fails instead.
constexpr std::chrono::seconds longestFetch{60};

// What one fetch leaves on the loop: its cancellation and the poll that asks whether to cancel.
struct FetchWatch {
  explicit FetchWatch(asio::io_context& context) : pollTimer(context) {}
  asio::cancellation_signal cancel;
  asio::steady_timer pollTimer;
  std::function<bool()> cancelWhen;
  bool ended = false;

  void poll(const std::shared_ptr<FetchWatch>& self) {
    pollTimer.expires_after(std::chrono::milliseconds(5));
    pollTimer.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->ended) return;
      if (self->cancelWhen()) return self->cancel.emit(asio::cancellation_type::terminal);
      self->poll(self);
    });
  }
};

}  // namespace

FetchLoop::FetchLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}

FetchLoop::~FetchLoop() {
  // Other loops may have sent fetches here for the connections this one keeps.
  std::promise<std::shared_ptr<ConnectionPool>> left;
  asio::post(context_, [&] { left.set_value(CurlLoop::of(context_.get_executor()).leavePool()); });
  if (auto pool = left.get_future().get())
    pool->waitUntilUnvisited(&CurlLoop::of(context_.get_executor()), longestFetch);
  work_.reset();
  context_.stop();
  thread_.join();
}

Expected<FetchedListing> FetchLoop::fetch(BrokerClient& client, const std::string& url,
                                          const std::string& username, const std::string& password,
                                          BodySink& body, std::function<bool()> cancelWhen,
                                          const FetchDeadline* deadline) {
  auto result = std::make_shared<std::promise<Expected<FetchedListing>>>();
  auto ended = result->get_future();
  auto watch = std::make_shared<FetchWatch>(context_);
  watch->cancelWhen = std::move(cancelWhen);
  asio::post(context_, [&, result, watch] {
    asio::co_spawn(
        context_,
        [&client, &url, &username, &password, &body, deadline, result, watch]() -> asio::awaitable<void> {
          co_await asio::this_coro::throw_if_cancelled(false);
          auto fetched = co_await client.fetchQueueListing(url, username, password, body, deadline);
          watch->ended = true;
          watch->pollTimer.cancel();
          result->set_value(std::move(fetched));
        },
        asio::bind_cancellation_slot(watch->cancel.slot(), asio::detached));
    if (watch->cancelWhen) watch->poll(watch);
  });
  if (ended.wait_for(longestFetch) != std::future_status::ready)
    return Error{ErrorKind::broker, "the test's fetch did not end in time"};
  return ended.get();
}

void FetchLoop::runFor(std::chrono::milliseconds time) {
  std::this_thread::sleep_for(time);
}

}  // namespace quenlor::broker::testing
