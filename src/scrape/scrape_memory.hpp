#pragma once
// The byte budget for what scrapes hold of the broker's answers (each queue's record, its name, node
// and vhost): a bound for one read of the counts and one across every read in flight, so neither a
// listing of long names nor many large scrapes at once can make the process grow without end. A
// read that several scrapes share counts once. Once the reads have let go of a large amount, the
// memory goes back to the system.

#include <cstddef>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "listing/queue_listing.hpp"

namespace quenlor::scrape {

class ScrapeMemory : public std::enable_shared_from_this<ScrapeMemory> {
 public:
  // 0: no bound.
  ScrapeMemory(std::size_t perRead, std::size_t inFlight) : perRead_(perRead), inFlight_(inFlight) {}
  ScrapeMemory(const ScrapeMemory&) = delete;
  ScrapeMemory& operator=(const ScrapeMemory&) = delete;

  // What one read holds, given back when it goes; used by one coroutine at a time (its parts may
  // run side by side on one loop).
  class Share {
   public:
    explicit Share(std::shared_ptr<ScrapeMemory> memory) : memory_(std::move(memory)) {}
    ~Share();
    Share(Share&& other) noexcept;
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // The read holds `bytes` more. An error of kind broker names the bound it would pass, and the
    // bytes are not counted.
    Expected<void> add(std::size_t bytes);
    // The read let go of `bytes` of what it had added.
    void drop(std::size_t bytes);
    // The read now holds exactly `bytes` (its answer, once the read is over), whatever the bounds.
    void settle(std::size_t bytes);
    std::size_t held() const { return held_; }

   private:
    std::shared_ptr<ScrapeMemory> memory_;
    std::size_t held_ = 0;
  };

  Share share() { return Share(shared_from_this()); }

  // Every read's bytes together, now.
  std::size_t inFlight() const;

 private:
  Expected<void> add(std::size_t held, std::size_t bytes);
  void addAnyway(std::size_t bytes);
  void drop(std::size_t bytes);

  const std::size_t perRead_;
  const std::size_t inFlight_;
  mutable std::mutex lock_;
  std::size_t total_ = 0;             // guarded by lock_
  std::size_t mostSinceTrimmed_ = 0;  // the most held at once since the allocator was last trimmed; the same
};

// The bytes a queue's record and texts hold, as a read counts them.
inline std::size_t queueItemBytes(const listing::QueueItem& item) {
  return sizeof(listing::QueueItem) + item.Name.size() + item.Node.size() + item.Vhost.size();
}

}  // namespace quenlor::scrape
