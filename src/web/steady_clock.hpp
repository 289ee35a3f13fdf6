#pragma once
// The monotonic clock the web units read, as a seam: tests move a clock of their own.

#include <chrono>
#include <functional>

namespace quenlor::web {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace quenlor::web
