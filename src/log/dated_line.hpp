#pragma once
// The process log's line form: "YYYY/MM/DD HH:MM:SS " in local time, the operands joined by one
// blank, a line feed.

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quenlor::log {

// The header for a given time.
std::string lineHeader(std::time_t when);

// A whole line stamped now: the clock is read before anything else is done.
std::string datedLine(std::initializer_list<std::string_view> operands);

}  // namespace quenlor::log
