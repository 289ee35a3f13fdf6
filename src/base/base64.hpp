#pragma once
// Base64 for basic authentication: the broker's credentials go out encoded, a collector's come in.

#include <optional>
#include <string>
#include <string_view>

namespace quenlor {

// RFC 4648 standard alphabet with "=" padding, over the bytes as they are.
std::string encodeBase64(std::string_view bytes);

// The bytes of a text in exactly that form (padding required, no blanks, unused bits zero, so
// each byte string has one text); none for any other text.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace quenlor
