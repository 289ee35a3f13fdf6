#pragma once
// The welcome page that responds to every path but the metrics one.

#include "http/handler.hpp"

namespace quenlor {

inline constexpr const char* version = "1.0";

void rootHandler(http::ResponseWriter& out, const http::Request& request);

}  // namespace quenlor
