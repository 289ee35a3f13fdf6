// Case in ASCII only: A to Z fold to a to z, and no other byte folds, whatever a locale or a
// bit trick (0x40 "@" against 0x60 "`") would make of it.

#include <cctype>
#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii_case.hpp"

namespace {

using quenlor::containsNoCase;
using quenlor::equalsNoCase;
using quenlor::isAsciiLetter;
using quenlor::isAsciiUpper;
using quenlor::lowerAscii;
using quenlor::startsWithNoCase;

TEST(AsciiCase, LowersOnlyCapitalsAToZ) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const std::vector<Case> cases = {
      {"HTTP://Rabbit.Example:15672/API", "http://rabbit.example:15672/api"},
      {"already lower 123", "already lower 123"},
      {"AZ", "az"},
      {"@[`{", "@[`{"},                // the neighbours of A..Z and a..z
      {"\xc3\x89TAT", "\xc3\x89tat"},  // bytes beyond ASCII stay
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerAscii(c.text), c.lowered) << c.text;
}

TEST(AsciiCase, ComparesWithoutRegardToCase) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
    bool aStartsWithB;
  };
  const std::vector<Case> cases = {
      {"Content-Length", "content-length", true, true},
      {"CONTENT-ENCODING: gzip", "content-encoding:", false, true},
      {"Location", "location:", false, false},  // shorter than the prefix
      {"chunked", "chunked", true, true},
      {"chunked ", "chunked", false, true},
      {"gzip", "x-gzip", false, false},
      {"@", "`", false, false},
      {"[", "{", false, false},
      {"\xc3\x89", "\xc3\xa9", false, false},  // É and é: not ASCII, not folded
      {"K", "\xe2\x84\xaa", false, false},     // the Kelvin sign is no K here
      {"", "", true, true},
      {"any", "", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(startsWithNoCase(c.a, c.b), c.aStartsWithB) << c.a << " / " << c.b;
  }
}

// The broker's rule for its queue-name filter: a substring, in any ASCII case.
TEST(AsciiCase, FindsAPartAnywhereWithoutRegardToCase) {
  struct Case {
    std::string text;
    std::string part;
    bool contains;
  };
  const std::vector<Case> cases = {
      {"ecallmgr_fs_conferences_shared_1", "conferences_SHARED", true},
      {"PRE_Shared", "shared", true},   // at the end
      {"Shared_post", "SHARED", true},  // at the start
      {"shared", "shared", true},       // the whole text
      {"share", "shared", false},       // a part longer than the text
      {"sha-red", "shared", false},
      {"Ãtat", "Ã©tat", false},  // É and é: not folded
      {"anything", "", true},       // the empty filter matches every queue
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(containsNoCase(c.text, c.part), c.contains) << c.text << " / " << c.part;
}

// Every byte against the C locale's own classes, which is what these stand in for.
TEST(AsciiCase, LettersAndCapitalsAreTheCLocales) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(isAsciiLetter(c), std::isalpha(c) != 0) << c;
    EXPECT_EQ(isAsciiUpper(c), std::isupper(c) != 0) << c;
  }
}

}  // namespace
