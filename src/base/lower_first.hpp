#pragma once
// Another library's message made part of one of ours: after "connect to host:80: ", libc's
// "Connection refused" reads "connection refused".

#include <string>
#include <string_view>

#include "base/ascii_case.hpp"

namespace quenlor {

// What happens to a capital that may begin an abbreviation ("SSL certificate problem").
enum class LeadingAbbreviation {
  lowered,  // any first capital is lowered
  kept,     // a first capital followed by another capital, or standing alone, stays
};

// The text with its first byte lowered when it is a capital A to Z; every other byte as it was.
inline std::string lowerFirst(std::string_view text,
                              LeadingAbbreviation abbreviation = LeadingAbbreviation::lowered) {
  std::string out(text);
  if (out.empty() || !isAsciiUpper(out[0])) return out;
  if (abbreviation == LeadingAbbreviation::kept && (out.size() == 1 || isAsciiUpper(out[1]))) return out;
  out[0] = lowerAscii(out[0]);
  return out;
}

}  // namespace quenlor
