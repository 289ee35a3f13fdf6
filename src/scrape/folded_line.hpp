#pragma once
// A log line a client can cause (a scrape it abandons), told at most once a second however many
// come: the first at once, then, a second after the last line, the latest of those held back with
// how many more there were, in the listener's form:
//   scrape abandoned: Get "http://rabbit:15672/api/queues?...": ... (and 9243 more in the last second)

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quenlor::scrape {

class FoldedLine {
 public:
  using Sink = std::function<void(const std::string& line)>;
  explicit FoldedLine(Sink sink);

  // From any loop's thread: the line is told now, or held and told from `loop` once its second is
  // over. A loop that stops first drops what it held.
  void note(std::string line, const boost::asio::any_io_executor& loop);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenlor::scrape
