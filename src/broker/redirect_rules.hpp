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

// Whether a request to `target` may carry the Authorization meant for `first`: the same host or a
// subdomain of it. Hosts in ASCII lower case; ports do not count; an IPv6 literal or a zone
// (":" or "%") passes only when equal.
bool carriesAuthorization(std::string_view first, std::string_view target);

// The Referer for a request to `to` after one to `from` (URLs without user information); none
// from https to http, so that a secure URL never leaks onto plain text.
std::optional<std::string> refererFor(std::string_view fromScheme, std::string_view fromUrl,
                                      std::string_view toScheme);

}  // namespace quenlor::broker
