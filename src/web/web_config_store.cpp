#include "web/web_config_store.hpp"

#include "log/process_log.hpp"
#include "web/web_policy.hpp"

namespace quenlor::web {

namespace {

void tell(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) log::ProcessLog::instance().writeLine(warning);
}

}  // namespace

Expected<std::shared_ptr<WebConfigStore>> WebConfigStore::open(std::string path,
                                                               WebConfigStoreOptions options) {
  LoadedWebPolicy loaded = loadWebPolicy(path, nullptr, options.now);
  if (!loaded.policy) return loaded.policy.error();
  tell(loaded.warnings);
  return std::shared_ptr<WebConfigStore>(new WebConfigStore(
      std::move(path), std::move(options), std::move(*loaded.policy), std::move(loaded.files)));
}

WebConfigStore::WebConfigStore(std::string path, WebConfigStoreOptions options,
                               std::shared_ptr<const WebPolicy> policy, WatchedFiles files)
    : path_(std::move(path)),
      options_(std::move(options)),
      nextLook_((options_.now() + options_.checkInterval).time_since_epoch().count()),
      watched_(std::move(files)),
      policy_(std::move(policy)) {
  if (options_.watchInBackground) watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

WebConfigStore::~WebConfigStore() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<const http::ListenerPolicy> WebConfigStore::current() {
  if (!options_.watchInBackground) {
    const auto now = options_.now();
    std::int64_t due = nextLook_.load(std::memory_order_relaxed);
    // Whoever moves the due time on makes the look; everybody else goes on at once.
    if (now.time_since_epoch().count() >= due &&
        nextLook_.compare_exchange_strong(due, (now + options_.checkInterval).time_since_epoch().count(),
                                          std::memory_order_relaxed)) {
      reloadIfChanged();
    }
  }
  std::lock_guard guard(policyLock_);
  return policy_;
}

http::PolicySource WebConfigStore::policySource() {
  return [store = shared_from_this()] { return store->current(); };
}

void WebConfigStore::watch(std::stop_token stop) {
  std::unique_lock lock(watchLock_);
  for (;;) {
    // Wakes at the interval, or at once when the store asks the thread to stop.
    (void)watchWake_.wait_for(lock, stop, options_.checkInterval, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    reloadIfChanged();
    lock.lock();
  }
}

void WebConfigStore::reloadIfChanged() {
  std::unique_lock look(lookLock_, std::try_to_lock);
  if (!look.owns_lock() || !watched_.changed()) return;
  std::shared_ptr<const WebPolicy> previous;
  {
    std::lock_guard guard(policyLock_);
    previous = policy_;
  }
  LoadedWebPolicy loaded = loadWebPolicy(path_, previous.get(), options_.now);
  // The files as this load saw them: a failed load is not retried, nor logged again, until one of
  // them changes once more.
  watched_ = std::move(loaded.files);
  if (!loaded.policy) {
    log::ProcessLog::instance().writeLine(
        {loaded.policy.error().message, "(keeping the last good configuration)"});
    return;
  }
  tell(loaded.warnings);
  std::shared_ptr<const WebPolicy> fresh = std::move(*loaded.policy);
  std::lock_guard guard(policyLock_);
  policy_.swap(fresh);
  // The old policy goes when its last connection lets go of it, outside this lock.
}

}  // namespace quenlor::web
