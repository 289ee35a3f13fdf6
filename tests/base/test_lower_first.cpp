// Other libraries' messages made part of ours: only a first capital A to Z is lowered, and under
// the abbreviation rule a capital that begins one stays.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/lower_first.hpp"

namespace {

using quenlor::LeadingAbbreviation;
using quenlor::lowerFirst;

TEST(LowerFirst, LowersOnlyAFirstCapital) {
  struct Case {
    std::string text;
    std::string lowered;  // under LeadingAbbreviation::lowered
    std::string kept;     // under LeadingAbbreviation::kept
  };
  const std::vector<Case> cases = {
      {"Connection refused", "connection refused", "connection refused"},
      {"Malformed input to a URL function", "malformed input to a URL function",
       "malformed input to a URL function"},
      {"SSL certificate problem", "sSL certificate problem", "SSL certificate problem"},
      {"URL decode error", "uRL decode error", "URL decode error"},
      {"A memory function failed", "a memory function failed", "a memory function failed"},
      {"X", "x", "X"},
      {"Xy", "xy", "xy"},
      {"X1", "x1", "x1"},
      {"already lower", "already lower", "already lower"},
      {"ai_family not supported", "ai_family not supported", "ai_family not supported"},
      {" Leading blank", " Leading blank", " Leading blank"},
      {"@Z", "@Z", "@Z"},
      {"[Z", "[Z", "[Z"},
      {"\xc3\x89tat", "\xc3\x89tat", "\xc3\x89tat"},  // only ASCII capitals
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lowerFirst(c.text), c.lowered) << c.text;
    EXPECT_EQ(lowerFirst(c.text, LeadingAbbreviation::kept), c.kept) << c.text;
  }
}

}  // namespace
