/*
 * Keeps one total of the bytes held by all reads, guarded by a lock, while each Share keeps its
 * own read's part without one. A Share passes every change on to the total, so its destructor can
 * give back exactly what it still holds.
 */
#include "scrape/scrape_memory.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/release_free_memory.hpp"

namespace quenlor::scrape {

namespace {

// Trimming walks the whole heap: worth it once the reads together held this much since the last
// trim, and only once no read holds anything, so small scrapes never pay for it.
constexpr std::size_t trimAfter = std::size_t{16} << 20;

}  // namespace

ScrapeMemory::Share::~Share() {
  if (memory_ && held_ > 0) memory_->drop(held_);
}

// The source is left with zero bytes, so they are given back once, by the new Share.
ScrapeMemory::Share::Share(Share&& other) noexcept
    : memory_(std::move(other.memory_)), held_(std::exchange(other.held_, 0)) {}

Expected<void> ScrapeMemory::Share::add(std::size_t bytes) {
  if (auto added = memory_->add(held_, bytes); !added) return added;
  held_ += bytes;
  return {};
}

void ScrapeMemory::Share::drop(std::size_t bytes) {
  // The cap keeps a read from giving back bytes that other reads hold.
  if (bytes > held_) bytes = held_;
  held_ -= bytes;
  memory_->drop(bytes);
}

void ScrapeMemory::Share::settle(std::size_t bytes) {
  if (bytes < held_) return drop(held_ - bytes);
  memory_->addAnyway(bytes - held_);
  held_ = bytes;
}

std::size_t ScrapeMemory::inFlight() const {
  std::lock_guard guard(lock_);
  return total_;
}

Expected<void> ScrapeMemory::add(std::size_t held, std::size_t bytes) {
  if (perRead_ != 0 && held + bytes > perRead_) {
    return Error{ErrorKind::broker, "the broker's answer holds more than " + std::to_string(perRead_) +
                                        " bytes of queues (-scrape.max-bytes)"};
  }
  std::lock_guard guard(lock_);
  // Checked and added under one lock, so two reads cannot both take the last of the room.
  if (inFlight_ != 0 && total_ + bytes > inFlight_) {
    return Error{ErrorKind::broker, "the scrapes in flight hold more than " + std::to_string(inFlight_) +
                                        " bytes of queues (-scrape.max-bytes-in-flight)"};
  }
  total_ += bytes;
  mostSinceTrimmed_ = std::max(mostSinceTrimmed_, total_);
  return {};
}

void ScrapeMemory::addAnyway(std::size_t bytes) {
  std::lock_guard guard(lock_);
  total_ += bytes;
  mostSinceTrimmed_ = std::max(mostSinceTrimmed_, total_);
}

void ScrapeMemory::drop(std::size_t bytes) {
  bool trim = false;
  {
    std::lock_guard guard(lock_);
    total_ -= bytes;
    // A peak of 20 MiB trims once the total is back to zero; a peak of 10 MiB does not, and is
    // kept.
    if (total_ == 0 && mostSinceTrimmed_ >= trimAfter) {
      trim = true;
      mostSinceTrimmed_ = 0;
    }
  }
  // Runs after the lock is released, so other reads need not wait for the trim.
  if (trim) releaseFreeMemory();
}

}  // namespace quenlor::scrape
