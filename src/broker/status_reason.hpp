#pragma once
// Standard reason phrases, for answers that carry none (HTTP/2, or a terse peer).

#include <string_view>

namespace quenlor::broker {

// The phrase of RFC 9110 and its companions for `status`; empty for a code without one.
std::string_view standardReason(long status);

}  // namespace quenlor::broker
