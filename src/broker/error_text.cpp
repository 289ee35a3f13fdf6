/*
 * Turns a fetch's failure into one line of text plus an error kind. The URL helpers mask and
 * shorten, while operationError only quotes, so it must be given a URL already fit to show. The
 * cancelled and deadline errors are built through it and differ in kind.
 */
#include "broker/error_text.hpp"

#include <algorithm>

#include "base/quote_text.hpp"
#include "base/utf8_character.hpp"

namespace quenlor::broker {

std::string maskPassword(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.rfind('@', authorityEnd - 1);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const std::size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string masked(url.substr(0, colon + 1));
  masked += "***";
  masked += url.substr(at);
  return masked;
}

std::string shownBrokerUrl(std::string_view url) {
  constexpr std::size_t longest = 256;
  std::string shown = maskPassword(url.substr(0, 2 * longest));
  if (shown.size() <= longest) return shown;
  cutAtCharacter(shown, longest);
  // The dots come on top of the limit, so a result can reach 259 bytes.
  return shown + "...";
}

Error operationError(std::string_view operation, std::string_view url, std::string_view cause) {
  std::string message(operation);
  message += ' ';
  message += quoteText(url);
  message += ": ";
  message += cause;
  // The default kind; callers that know better overwrite it afterwards.
  return Error{ErrorKind::broker, std::move(message)};
}

Error cancelledError(std::string_view url) {
  Error error = operationError("Get", url, "the client went away before the broker answered");
  error.kind = ErrorKind::cancelled;
  return error;
}

Error deadlineError(std::string_view url, std::string_view cause) {
  Error error = operationError("Get", url, cause);
  error.kind = ErrorKind::timedOut;
  return error;
}

}  // namespace quenlor::broker
