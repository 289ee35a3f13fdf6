#pragma once
// One read of the counts shared by concurrent scrapes. Every scrape of a handler asks the broker the
// same requests (the addresses, the query and the credentials all come from the command line), so a
// scrape that arrives while a read is in flight waits for that read instead of starting another: a
// burst of collectors costs the broker one walk of its listing, and the process one copy of it.
//
// A scrape whose client leaves detaches at once. When the last one leaves, the read's broker request
// is stopped at once (its connection closes), but the broker may go on computing the answer nobody
// reads: the read keeps that scrape's slot under -web.max-requests until its deadline, so clients
// that ask and leave can never have more requests in progress on the broker than the cap.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "broker/queue_query.hpp"
#include "listing/queue_listing.hpp"
#include "scrape/admission.hpp"
#include "scrape/scrape_memory.hpp"

namespace quenlor::scrape {

class SharedReads {
 public:
  using Counts = Expected<std::vector<listing::QueueItem>>;

  // How a read ended, as every scrape that waited for it sees it; what the counts hold stays
  // charged to the budget until the last scrape lets go of them.
  struct Outcome {
    Counts counts;
    ScrapeMemory::Share held;
  };

  // What the read in flight is waiting for, told by the read from its loop, so a scrape that leaves
  // can say where the read was.
  class Progress {
   public:
    void asking(std::string shownUrl);
    std::string abandonedMessage() const;  // the message of a fetch of that URL stopped for its client

   private:
    mutable std::mutex lock_;
    std::string shownUrl_;  // guarded by lock_
  };

  // One read, run on the loop of the scrape that started it, within `deadline` (none: no limit),
  // charging what it holds to `held`. The three outlive it.
  using Read = std::function<boost::asio::awaitable<Counts>(const broker::FetchDeadline* deadline,
                                                            ScrapeMemory::Share& held, Progress& progress)>;

  SharedReads(std::shared_ptr<Admission> admission, std::shared_ptr<ScrapeMemory> memory);

  // The outcome for a scrape with `deadline` that holds `slot`: that of a read in flight whose
  // deadline is no later than the scrape's own (give or take 100 ms: the read never ends later than
  // the scrape must), or
  // of one `read` starts now on the calling coroutine's loop. When the scrape is cancelled (its client
  // left) it has at once an outcome of kind cancelled; when it was the read's last, the read is
  // stopped, its outcome is that one, and `slot` goes to the read until the read's deadline (a
  // minute without one).
  boost::asio::awaitable<std::shared_ptr<const Outcome>> counts(std::optional<broker::FetchDeadline> deadline,
                                                                std::unique_ptr<Admission::Slot>& slot,
                                                                Read read);

 private:
  struct Waiter;
  struct Walk;
  struct Table;
  static boost::asio::awaitable<void> run(std::shared_ptr<Table> table, std::shared_ptr<Walk> walk,
                                          Read read);

  std::shared_ptr<Table> table_;
};

}  // namespace quenlor::scrape
