#pragma once
// Operator text placed in the broker's URL: in its query, or as one segment of its path.

#include <string>
#include <string_view>

namespace quenlor::broker {

// `text` with every byte that cannot stand in a URL's query percent-encoded ("%23" for "#"): a
// space, "#" (it would start a fragment), control bytes, bytes above 0x7e, the characters a query
// may not hold ("\"", "<", ">", "[", "\\", "]", "^", "`", "{", "|", "}"), and a "%" not followed
// by two hexadecimal digits. Everything else stays as given: "&" and "=" keep adding a parameter
// and "%2F" stays an escape, so an operator's own query text means what it meant.
std::string encodeQueryText(std::string_view text);

// `text` as one path segment or one query value: every byte but the unreserved ones (letters,
// digits, "-", ".", "_", "~") percent-encoded, so a vhost named "/" is "%2F" and no name can add a
// segment, a query or a parameter.
std::string encodeUriComponent(std::string_view text);

}  // namespace quenlor::broker
