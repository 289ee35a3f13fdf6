#pragma once
// Durations on the command line, written the way operators of exporters write them: "10s",
// "1m30s", "500ms", "1.5h", "0". Units ns, us (µs, μs), ms, s, m, h; a sign is allowed; a
// bare number other than 0 is not.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor {

// The duration the text stands for; none when it is not a duration or does not fit 64-bit
// nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest text of that form: "10s", "3m0s", "1h0m0s", "500ms", "1.5µs", "0s".
std::string durationText(std::chrono::nanoseconds duration);

}  // namespace quenlor
