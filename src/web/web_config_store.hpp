#pragma once
// The web configuration as it stands on disk: loaded at start, looked at again once per interval by
// a thread of the store's own (so a broken change is told whether or not anyone asks), and
// reloaded when the file or a certificate, key or CA file it names has changed. A changed file
// that does not load keeps the last good configuration; why goes to the process log once, not
// again until the files change again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "http/listener_policy.hpp"
#include "web/basic_auth.hpp"
#include "web/watched_file.hpp"

namespace quenlor::web {

class WebPolicy;

struct WebConfigStoreOptions {
  std::chrono::steady_clock::duration checkInterval = std::chrono::seconds(1);
  // Who looks at the files: the store's own thread, on the real clock (the service), or else
  // whoever calls current() once `now` has passed the interval (tests that move a clock).
  bool watchInBackground = true;
  SteadyClock now = std::chrono::steady_clock::now;  // also the rate limit's clock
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

  // The policy to apply now. Cheap: a lock and a shared pointer copy; without the watching thread,
  // also a clock read and an atomic comparison, unless a look at the files is due, which one caller
  // makes while the others go on with the current policy.
  std::shared_ptr<const http::ListenerPolicy> current();

  // current() as the server asks for it; the source keeps the store alive.
  http::PolicySource policySource();

 private:
  WebConfigStore(std::string path, WebConfigStoreOptions options, std::shared_ptr<const WebPolicy> policy,
                 WatchedFiles files);
  void reloadIfChanged();
  void watch(std::stop_token stop);

  const std::string path_;
  const WebConfigStoreOptions options_;
  std::atomic<std::int64_t> nextLook_;  // steady clock ticks

  std::mutex lookLock_;   // one look at the files at a time; guards watched_
  WatchedFiles watched_;  // the files of the last load, good or not, as they were read

  std::mutex policyLock_;  // guards policy_
  std::shared_ptr<const WebPolicy> policy_;

  std::mutex watchLock_;  // for the watcher's wait, so a stop wakes it at once
  std::condition_variable_any watchWake_;
  std::jthread watcher_;  // last: it stops and joins before the members it uses go
};

}  // namespace quenlor::web
