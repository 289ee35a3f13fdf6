#pragma once
// Operator text placed in the query of the broker's URL.

#include <string>
#include <string_view>

namespace quenlor::broker {

// `text` with every byte that cannot stand in a URL's query percent-encoded ("%23" for "#"): a
// space, "#" (it would start a fragment), control bytes, bytes above 0x7e, the characters a query
// may not hold ("\"", "<", ">", "[", "\\", "]", "^", "`", "{", "|", "}"), and a "%" not followed
// by two hexadecimal digits. Everything else stays as given: "&" and "=" keep adding a parameter
// and "%2F" stays an escape, so an operator's own query text means what it meant.
std::string encodeQueryText(std::string_view text);

}  // namespace quenlor::broker
