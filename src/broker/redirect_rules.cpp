/*
 * Pure decisions on strings already split out of URLs: whether an answer is followed, whether
 * credentials go along, which Referer is sent.
 */
#include "broker/redirect_rules.hpp"

namespace quenlor::broker {

bool isRedirect(long status, std::string_view location) {
  const bool redirectStatus =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirectStatus && !location.empty();
}

bool carriesAuthorization(std::string_view first, std::string_view target) {
  if (target == first) return true;
  if (target.find_first_of(":%") != std::string_view::npos) return false;
  // With first "a.io", "x.a.io" passes by the dot before the suffix, while "xxa.io" ends the same
  // but has 'x' there.
  return target.size() > first.size() + 1 && target.substr(target.size() - first.size()) == first &&
         target[target.size() - first.size() - 1] == '.';
}

std::optional<std::string> refererFor(std::string_view fromScheme, std::string_view fromUrl,
                                      std::string_view toScheme) {
  if (fromScheme == "https" && toScheme == "http") return std::nullopt;
  return std::string(fromUrl);
}

}  // namespace quenlor::broker
