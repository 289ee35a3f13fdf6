#pragma once
// Whether a broker's management statistics are off, which is why its listing would carry no
// consumer counts at all. Asked of the broker's overview only when a listing holds queues without a
// count, and remembered for a while, so a scrape of a broker whose every queue is counted costs no
// request more.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "broker/queue_query.hpp"

namespace quenlor::scrape {

// The line a scrape fails with, and logs, when the broker's statistics are off.
extern const std::string_view statisticsOffLine;

class StatisticsCheck {
 public:
  // How long an answer holds: an operator who turns the statistics back on waits at most this long.
  static constexpr std::chrono::seconds remembered{60};

  // One entry per address of PageRequest::urls.
  explicit StatisticsCheck(std::size_t addresses) : known_(addresses) {}

  // Whether the broker at `base` (`url` in PageRequest::urls) has its statistics off: from memory,
  // or from its overview. An overview that says nothing (an older broker) counts as statistics on;
  // one that cannot be had counts so too and is not remembered: the queues without a count are then
  // taken as not counted yet, or on a node that is down. Fails only when the scrape was stopped
  // (cancelled, timedOut).
  boost::asio::awaitable<Expected<bool>> statisticsOff(broker::BrokerClient& broker, const std::string& base,
                                                       std::size_t url, const std::string& username,
                                                       const std::string& password,
                                                       const broker::FetchDeadline* deadline);

 private:
  struct Known {
    std::chrono::steady_clock::time_point at;
    bool off = false;
  };
  std::mutex lock_;  // over known_: scrapes on every loop ask
  std::vector<std::optional<Known>> known_;
};

}  // namespace quenlor::scrape
