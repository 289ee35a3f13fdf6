#include "web/reloadable_web_config.hpp"

#include "log/process_log.hpp"
#include "web/web_policy.hpp"

namespace quenlor::web {

namespace {

void tell(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) log::ProcessLog::instance().writeLine(warning);
}

}  // namespace

Expected<std::unique_ptr<ReloadableWebConfig>> ReloadableWebConfig::open(std::string path, SteadyClock now) {
  LoadedWebPolicy loaded = loadWebPolicy(path, nullptr, now);
  if (!loaded.policy) return loaded.policy.error();
  tell(loaded.warnings);
  return std::unique_ptr<ReloadableWebConfig>(new ReloadableWebConfig(
      std::move(path), std::move(now), std::move(*loaded.policy), std::move(loaded.files)));
}

ReloadableWebConfig::ReloadableWebConfig(std::string path, SteadyClock now,
                                         std::shared_ptr<const WebPolicy> policy, WatchedFiles files)
    : path_(std::move(path)), now_(std::move(now)), watched_(std::move(files)), policy_(std::move(policy)) {}

std::shared_ptr<const http::ListenerPolicy> ReloadableWebConfig::current() {
  std::lock_guard guard(policyLock_);
  return policy_;
}

void ReloadableWebConfig::reloadIfChanged() {
  std::unique_lock polling(pollLock_, std::try_to_lock);
  if (!polling.owns_lock() || !watched_.changed()) return;
  std::shared_ptr<const WebPolicy> previous;
  {
    std::lock_guard guard(policyLock_);
    previous = policy_;
  }
  LoadedWebPolicy loaded = loadWebPolicy(path_, previous.get(), now_);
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
