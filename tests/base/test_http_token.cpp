// The HTTP token: letters, digits and fifteen marks; every separator, blank, control byte and
// byte beyond ASCII is outside it, and an empty text is no token.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_token.hpp"

namespace {

using quenlor::isHttpToken;

TEST(HttpToken, AcceptsOnlyTokenBytes) {
  struct Case {
    std::string text;
    bool token;
  };
  std::vector<Case> cases = {
      {"X-Frame-Options", true},
      {"Strict-Transport-Security", true},
      {"azAZ09", true},
      {"!#$%&'*+-.^_`|~", true},
      {"", false},
      {"X A", false},
      {"X\tA", false},
      {"X-A:", false},
      {std::string("X\0A", 3), false},
      {"X\x7f", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"X\r\nInjected: 1", false},
  };
  // Each separator of RFC 9110 alone, and inside a name.
  for (const char separator : std::string("\"(),/:;<=>?@[\\]{}")) {
    cases.push_back({std::string(1, separator), false});
    cases.push_back({std::string("X-") + separator + "A", false});
  }
  for (const Case& c : cases) EXPECT_EQ(isHttpToken(c.text), c.token) << testing::PrintToString(c.text);
}

}  // namespace
