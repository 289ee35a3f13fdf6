#pragma once
// The one-line failure messages of a fetch: "%s %q: %s".

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quenlor::broker {

// A URL as written, for a message: the password of its user information, if any, becomes "***".
// Works on text that does not parse as well, so no message ever carries a password in the clear.
std::string maskPassword(std::string_view url);

// A URL or Location the broker sent, as a message shows it: its password masked, and at most its
// first 256 bytes (cut at a character's start, "..." after the cut), so no peer can make a log line or
// a response of any length.
std::string shownBrokerUrl(std::string_view url);

// operation + " " + quoteText(url) + ": " + cause.
Error operationError(std::string_view operation, std::string_view url, std::string_view cause);

// The fetch of `url` (as messages show it) was stopped because nobody waits for it; kind cancelled.
Error cancelledError(std::string_view url);

// The fetch of `url` was stopped at its deadline; kind timedOut, with the deadline's cause.
Error deadlineError(std::string_view url, std::string_view cause);

}  // namespace quenlor::broker
