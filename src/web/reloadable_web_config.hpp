#pragma once
// The web configuration as last loaded from disk, and the poll that loads it again when the file or
// a certificate, key or CA file it names has changed. A changed file that does not load keeps the
// last good configuration; why goes to the process log once, not again until the files change
// again.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "http/listener_policy.hpp"
#include "web/steady_clock.hpp"
#include "web/watched_file.hpp"

namespace quenlor::web {

class WebPolicy;

class ReloadableWebConfig {
 public:
  // The error is the one line for the operator ("web config PATH: FIELD: cause"), kind config.
  // Warnings about a configuration that loads (see loadWebPolicy) go to the process log. `now` is
  // the rate limit's clock.
  static Expected<std::unique_ptr<ReloadableWebConfig>> open(
      std::string path, SteadyClock now = std::chrono::steady_clock::now);

  ReloadableWebConfig(const ReloadableWebConfig&) = delete;
  ReloadableWebConfig& operator=(const ReloadableWebConfig&) = delete;

  // The policy to apply now. Cheap: a lock and a shared pointer copy; it never polls the files.
  std::shared_ptr<const http::ListenerPolicy> current();

  // Polls the files and loads them again if any changed since the last load. A call while
  // another one polls returns at once.
  void reloadIfChanged();

 private:
  ReloadableWebConfig(std::string path, SteadyClock now, std::shared_ptr<const WebPolicy> policy,
                      WatchedFiles files);

  const std::string path_;
  const SteadyClock now_;

  std::mutex pollLock_;   // one poll of the files at a time; guards watched_
  WatchedFiles watched_;  // the files of the last load, good or not, as they were read

  std::mutex policyLock_;  // guards policy_
  std::shared_ptr<const WebPolicy> policy_;
};

}  // namespace quenlor::web
