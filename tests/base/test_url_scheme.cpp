// A URL's scheme: a letter first, then letters, digits, "+", "-" and "."; nothing else, and never
// empty. Both the broker's address and a request's absolute-form target are judged by it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/url_scheme.hpp"

namespace {

using quenlor::isUrlScheme;

TEST(UrlScheme, ALetterThenSchemeBytes) {
  struct Case {
    std::string text;
    bool scheme;
  };
  const std::vector<Case> cases = {
      {"http", true},
      {"HTTPS", true},
      {"svn+ssh", true},
      {"a-b.c9", true},
      {"x", true},
      {"", false},
      {"9p", false},
      {"+a", false},
      {".a", false},
      {"ht tp", false},
      {"ht_tp", false},
      {"h\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUrlScheme(c.text), c.scheme) << '"' << c.text << '"';
}

}  // namespace
