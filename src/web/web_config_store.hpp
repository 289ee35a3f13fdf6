#pragma once
// The web configuration as it stands on disk: loaded at start, and polled again once per
// interval by a thread of the store's own, so a broken change is told whether or not anyone asks
// (see ReloadableWebConfig for what a poll does).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "http/listener_policy.hpp"
#include "web/reloadable_web_config.hpp"

namespace quenlor::web {

struct WebConfigStoreOptions {
  std::chrono::steady_clock::duration checkInterval = std::chrono::seconds(1);
};

class WebConfigStore : public std::enable_shared_from_this<WebConfigStore> {
 public:
  // The error is the one line for the operator ("web config PATH: FIELD: cause"), kind config.
  // Warnings about a configuration that loads (see loadWebPolicy) go to the process log.
  static Expected<std::shared_ptr<WebConfigStore>> open(std::string path, WebConfigStoreOptions options = {});

  // Stops the watching thread.
  ~WebConfigStore();
  WebConfigStore(const WebConfigStore&) = delete;
  WebConfigStore& operator=(const WebConfigStore&) = delete;

  // The policy to apply now. Cheap: a lock and a shared pointer copy.
  std::shared_ptr<const http::ListenerPolicy> current() { return config_->current(); }

  // current() as the server asks for it; the source keeps the store alive.
  http::PolicySource policySource();

 private:
  WebConfigStore(std::unique_ptr<ReloadableWebConfig> config, WebConfigStoreOptions options);
  void watch(std::stop_token stop);

  const WebConfigStoreOptions options_;
  const std::unique_ptr<ReloadableWebConfig> config_;

  std::mutex watchLock_;  // for the watcher's wait, so a stop wakes it at once
  std::condition_variable_any watchWake_;
  std::jthread watcher_;  // last: it stops and joins before the members it uses go
};

}  // namespace quenlor::web
