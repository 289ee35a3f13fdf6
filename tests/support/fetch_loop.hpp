#pragma once
// A loop of the test's own on which fetches run to their end, as a test or benchmark waits for
// them. The loop and its kept connections last from one fetch to the next, as a server's do.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "broker/queue_query.hpp"

namespace quenlor::broker::testing {

class FetchLoop {
 public:
  // Runs the fetch on this loop, on the calling thread, until it ends. `cancelWhen` is asked every
  // few milliseconds meanwhile: true cancels the fetch, as a collector that leaves does.
  Expected<FetchedListing> fetch(BrokerClient& client, const std::string& url, const std::string& username,
                                 const std::string& password, BodySink& body,
                                 std::function<bool()> cancelWhen = {},
                                 const FetchDeadline* deadline = nullptr);
  // Runs whatever else the loop has to do for this long (timers that close idle connections).
  void runFor(std::chrono::milliseconds time);

  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_{1};
};

}  // namespace quenlor::broker::testing
