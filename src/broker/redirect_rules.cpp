/*
 * Plain decisions on strings and numbers, with no state and no request sent; schemes are compared
 * byte for byte, so callers must pass them in lower case.
 */
#include "broker/redirect_rules.hpp"

namespace quenlor::broker {

bool isRedirect(long status, std::string_view location) {
  const bool redirectStatus =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirectStatus && !location.empty();
}

bool carriesAuthorization(const RequestOrigin& first, const RequestOrigin& target) {
  // A change of port alone, say 443 to 8443 on the same host, already withholds the password, and
  // so does http to https.
  return target.scheme == first.scheme && target.host == first.host && target.port == first.port;
}

bool downgrades(std::string_view fromScheme, std::string_view toScheme) {
  return fromScheme == "https" && toScheme == "http";
}

std::optional<std::string> refererFor(std::string_view fromScheme, std::string_view fromUrl,
                                      std::string_view toScheme) {
  if (fromScheme == "https" && toScheme == "http") return std::nullopt;
  return std::string(fromUrl);
}

}  // namespace quenlor::broker
