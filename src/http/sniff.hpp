#pragma once
// The Content-Type of a body whose handler named none, judged from its first bytes.

#include <cstddef>
#include <string_view>

namespace quenlor::http {

inline constexpr std::size_t sniffLength = 512;

// Recognises markup and a few well-known binary signatures; otherwise text unless one of the
// first 512 bytes is a control byte other than tab, line feed, form feed, carriage return and
// escape. The body must not be empty.
std::string_view sniffContentType(std::string_view body);

}  // namespace quenlor::http
