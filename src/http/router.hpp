#pragma once
// The pieces of routing that need no connection: the request target's parts, percent-decoding,
// path cleaning and the texts of a redirect.

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::http {

struct TargetParts {
  std::string_view path;  // still percent-encoded; empty for "http://host" without a path
  std::string_view query;
  bool hasQuery = false;
};

// Origin form ("/a?b") or absolute form ("http://host/a?b"); nothing for any other form.
std::optional<TargetParts> splitTarget(std::string_view target);

// False on a malformed escape ("%", "%4", "%zz").
bool percentDecode(std::string_view encoded, std::string& decoded);

// Rooted lexical cleaning: one slash between elements, no "." elements, each ".." removes the
// element before it (at the root it is dropped); a trailing slash stays unless the result is "/".
std::string cleanPath(std::string_view path);

// The path with every byte outside the unreserved and path-safe sets as %XX.
std::string escapePath(std::string_view path);

std::string escapeHtml(std::string_view text);

}  // namespace quenlor::http
