/*
 * Loads the configuration once, then polls it for changes from a thread that lives as long as the
 * store. A failed first load returns its error before any thread starts.
 */
#include "web/web_config_store.hpp"

namespace quenlor::web {

Expected<std::shared_ptr<WebConfigStore>> WebConfigStore::open(std::string path,
                                                               WebConfigStoreOptions options) {
  auto config = ReloadableWebConfig::open(std::move(path));
  if (!config) return config.error();
  return std::shared_ptr<WebConfigStore>(new WebConfigStore(std::move(*config), std::move(options)));
}

// The thread captures a bare `this`, so it does not keep the store alive; the destructor's join
// keeps that pointer valid.
WebConfigStore::WebConfigStore(std::unique_ptr<ReloadableWebConfig> config, WebConfigStoreOptions options)
    : options_(std::move(options)),
      config_(std::move(config)),
      watcher_([this](std::stop_token stop) { watch(stop); }) {}

WebConfigStore::~WebConfigStore() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

http::PolicySource WebConfigStore::policySource() {
  return [store = shared_from_this()] { return store->current(); };
}

void WebConfigStore::watch(std::stop_token stop) {
  std::unique_lock lock(watchLock_);
  for (;;) {
    // Wakes at the interval, or at once when the store asks the thread to stop.
    (void)watchWake_.wait_for(lock, stop, options_.checkInterval, [] { return false; });
    // The wait's result is false on timeout and on stop alike, so the token decides.
    if (stop.stop_requested()) return;
    lock.unlock();
    config_->reloadIfChanged();
    lock.lock();
  }
}

}  // namespace quenlor::web
