#pragma once

#include <string>
#include <string_view>

namespace quenlor::log {

// The last element of the program path as invoked: "" gives ".", only slashes give "/".
std::string programTag(std::string_view argv0);

}  // namespace quenlor::log
