#pragma once
// Base64 for the basic authentication header.

#include <string>
#include <string_view>

namespace quenlor::broker {

// RFC 4648 standard alphabet with "=" padding, over the bytes as they are.
std::string encodeBase64(std::string_view bytes);

}  // namespace quenlor::broker
