#include "scrape/shared_reads.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "broker/error_text.hpp"

namespace quenlor::scrape {

namespace asio = boost::asio;

namespace {

// How long a stopped read keeps its slot when it had no deadline: what -scrape.timeout gives by
// default, and longer than a broker takes for any listing it answers at all.
constexpr std::chrono::minutes holdWithoutDeadline{1};

}  // namespace

void SharedReads::Progress::asking(std::string shownUrl) {
  std::lock_guard guard(lock_);
  shownUrl_ = std::move(shownUrl);
}

std::string SharedReads::Progress::abandonedMessage() const {
  std::lock_guard guard(lock_);
  return broker::cancelledError(shownUrl_).message;
}

// One scrape waiting, woken on its own loop.
struct SharedReads::Waiter {
  explicit Waiter(const asio::any_io_executor& loop) : wake(loop, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;                 // used on the waiter's loop only
  std::shared_ptr<const Outcome> outcome;  // guarded by the table's lock
};

struct SharedReads::Walk {
  Walk(const asio::any_io_executor& on, std::optional<broker::FetchDeadline> until, ScrapeMemory::Share share)
      : loop(on), deadline(std::move(until)), held(std::move(share)) {}
  asio::any_io_executor loop;
  const std::optional<broker::FetchDeadline> deadline;
  ScrapeMemory::Share held;  // used by the read only
  Progress progress;
  asio::cancellation_signal stop;  // emitted on the walk's loop only
  // Guarded by the table's lock:
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::shared_ptr<Waiter> last;               // the one that left last, waiting for the stop to end
  std::unique_ptr<Admission::Slot> heldSlot;  // taken from it
};

struct SharedReads::Table {
  Table(std::shared_ptr<Admission> cap, std::shared_ptr<ScrapeMemory> bytes)
      : admission(std::move(cap)), memory(std::move(bytes)) {}
  const std::shared_ptr<Admission> admission;  // kept while a stopped read holds a slot
  const std::shared_ptr<ScrapeMemory> memory;
  std::mutex lock;
  std::vector<std::shared_ptr<Walk>> walks;  // guarded by lock: those a newcomer may join

  // Guarded by lock.
  void forget(const std::shared_ptr<Walk>& walk) {
    walks.erase(std::remove(walks.begin(), walks.end(), walk), walks.end());
  }
};

SharedReads::SharedReads(std::shared_ptr<Admission> admission, std::shared_ptr<ScrapeMemory> memory)
    : table_(std::make_shared<Table>(std::move(admission), std::move(memory))) {}

namespace {

// Scrapes that arrive together on different loops take their start a little apart, in either
// order; a read that ends this much after a scrape's deadline still answers it in time, within
// -scrape.timeout-offset.
constexpr std::chrono::milliseconds deadlineSlack{100};

// A read with no deadline is joined only by scrapes without one; otherwise the read must end by
// the scrape's own deadline.
bool joinable(const std::optional<broker::FetchDeadline>& walk,
              const std::optional<broker::FetchDeadline>& mine) {
  if (!walk) return !mine;
  return mine && walk->at <= mine->at + deadlineSlack;
}

}  // namespace

asio::awaitable<std::shared_ptr<const SharedReads::Outcome>> SharedReads::counts(
    std::optional<broker::FetchDeadline> deadline, std::unique_ptr<Admission::Slot>& slot, Read read) {
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(loop);
  std::shared_ptr<Walk> walk;
  bool start = false;
  {
    std::lock_guard guard(table_->lock);
    for (const std::shared_ptr<Walk>& inFlight : table_->walks) {
      if (joinable(inFlight->deadline, deadline)) {
        walk = inFlight;
        break;
      }
    }
    if (!walk) {
      walk = std::make_shared<Walk>(loop, std::move(deadline), table_->memory->share());
      table_->walks.push_back(walk);
      start = true;
    }
    walk->waiters.push_back(waiter);
  }
  // Outside the lock: the read begins at once, and may end before it suspends (a deadline passed
  // already). It is stopped through its own signal, never through this scrape's cancellation.
  if (start) {
    asio::co_spawn(loop, run(table_, walk, std::move(read)),
                   asio::bind_cancellation_slot(walk->stop.slot(), asio::detached));
  }

  boost::system::error_code ignored;
  bool ended = false;
  {
    std::lock_guard guard(table_->lock);
    ended = waiter->outcome != nullptr;
  }
  if (!ended) co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::optional<std::string> abandoned;
  bool stopIt = false;
  {
    std::lock_guard guard(table_->lock);
    if (!waiter->outcome) {
      // Woken by its client's leaving.
      auto& waiting = walk->waiters;
      waiting.erase(std::remove(waiting.begin(), waiting.end(), waiter), waiting.end());
      if (waiting.empty()) {
        table_->forget(walk);
        walk->last = waiter;
        walk->heldSlot = std::move(slot);
        stopIt = true;
      } else {
        abandoned = walk->progress.abandonedMessage();
      }
    }
  }
  if (abandoned) {
    co_return std::make_shared<const Outcome>(
        Outcome{Error{ErrorKind::cancelled, *abandoned}, table_->memory->share()});
  }
  if (stopIt) {
    // The last: the read stops at once, and this scrape has the outcome of the stop, which says
    // where the read was.
    asio::post(walk->loop, [walk] { walk->stop.emit(asio::cancellation_type::terminal); });
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::lock_guard guard(table_->lock);
  co_return waiter->outcome;
}

asio::awaitable<void> SharedReads::run(std::shared_ptr<Table> table, std::shared_ptr<Walk> walk, Read read) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Counts counts{std::vector<listing::QueueItem>{}};
  try {
    counts = co_await read(walk->deadline ? &*walk->deadline : nullptr, walk->held, walk->progress);
  } catch (const std::bad_alloc&) {
    counts = Error{ErrorKind::broker, "out of memory"};
  } catch (const std::exception& failure) {
    // Nothing thrown may leave its waiters waiting.
    counts = Error{ErrorKind::broker, failure.what()};
  }
  auto outcome = std::make_shared<const Outcome>(Outcome{std::move(counts), std::move(walk->held)});
  std::vector<std::shared_ptr<Waiter>> woken;
  std::unique_ptr<Admission::Slot> slot;
  {
    std::lock_guard guard(table->lock);
    table->forget(walk);
    woken = std::move(walk->waiters);
    if (walk->last) woken.push_back(std::exchange(walk->last, nullptr));
    for (const std::shared_ptr<Waiter>& waiter : woken) waiter->outcome = outcome;
    slot = std::move(walk->heldSlot);
  }
  // Each waiter goes with its wake-up, never kept here: its timer belongs to its own loop.
  for (std::shared_ptr<Waiter>& waiter : woken) {
    const asio::any_io_executor on = waiter->wake.get_executor();
    asio::post(on, [waiter = std::move(waiter)] { waiter->wake.cancel(); });
  }
  woken.clear();
  if (!slot) co_return;
  // Stopped by its last client's leaving: the broker may still be at work on the request whose
  // connection closed, until about when the scrape would have given up on it.
  const auto until =
      walk->deadline ? walk->deadline->at : std::chrono::steady_clock::now() + holdWithoutDeadline;
  asio::steady_timer hold(walk->loop, until);
  boost::system::error_code ignored;
  co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace quenlor::scrape
