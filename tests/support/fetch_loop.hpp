#pragma once
// A loop of the test's own on which fetches run to their end, as a test or benchmark waits for
// them. A thread of its own runs it from construction to destruction, as a server's loop runs, so
// a fetch from another loop may take a connection it keeps and run here; the loop and its kept
// connections last from one fetch to the next.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "broker/queue_query.hpp"

namespace quenlor::broker::testing {

class FetchLoop {
 public:
  FetchLoop();
  // Waits (bounded) for fetches other loops sent here, then ends the loop.
  ~FetchLoop();
  FetchLoop(const FetchLoop&) = delete;
  FetchLoop& operator=(const FetchLoop&) = delete;

  // Runs the fetch on this loop and waits until it ends. `cancelWhen` is asked every few
  // milliseconds meanwhile, on the loop's thread: true cancels the fetch, as a collector that
  // leaves does.
  Expected<FetchedListing> fetch(BrokerClient& client, const std::string& url, const std::string& username,
                                 const std::string& password, BodySink& body,
                                 std::function<bool()> cancelWhen = {},
                                 const FetchDeadline* deadline = nullptr);
  // Waits this long while the loop does whatever else it has to (timers that close idle connections).
  void runFor(std::chrono::milliseconds time);

  // For work of the test's own: it runs on the loop's thread.
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace quenlor::broker::testing
