#pragma once
// The rules for following a redirect, done here rather than by libcurl, whose rules differ.

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::broker {

// At most this many requests per fetch: the first and the redirected ones.
inline constexpr int maxRequests = 10;

// 301, 302, 303, 307 or 308 with a non-empty Location; any other response ends the fetch.
bool isRedirect(long status, std::string_view location);

// Where a request goes: scheme (lower case), host (BrokerUrl::comparableHost) and port.
struct RequestOrigin {
  std::string scheme;
  std::string host;
  long port = 0;
};

// Whether a request to `target` may carry the Authorization meant for `first`: only to the same
// scheme, host and port, so a password never reaches a neighbour host, another port's listener, or
// plain text.
bool carriesAuthorization(const RequestOrigin& first, const RequestOrigin& target);

// Whether a redirect from `fromScheme` to `toScheme` is refused: https to http would put the request
// and the broker's response on plain text.
bool downgrades(std::string_view fromScheme, std::string_view toScheme);

// The Referer for a request to `to` after one to `from` (URLs without user information); none
// from https to http, so that a secure URL never leaks onto plain text.
std::optional<std::string> refererFor(std::string_view fromScheme, std::string_view fromUrl,
                                      std::string_view toScheme);

}  // namespace quenlor::broker
