// Base64 both ways: the broker's credentials as RFC 4648 writes them, and a collector's read only
// in that one form.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace {

using quenlor::decodeBase64;
using quenlor::encodeBase64;

TEST(EncodeBase64, FollowsRfc4648) {
  const std::map<std::string, std::string> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {":", "Og=="},
      {"user:trumel", "dXNlcjp0cnVtZWw="},
      {std::string("\xff\xfe\x00:", 4), "//4AOg=="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encodeBase64(in), out) << in;
}

TEST(DecodeBase64, ReadsOnlyTheStandardPaddedForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"YWxpY2U6c2VjcmV0", "alice:secret"},
      {"//4AOg==", std::string("\xff\xfe\x00:", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},     // padding left out
      {"Zg=", std::nullopt},    // padding cut short
      {"Zg===", std::nullopt},  // a pad too many
      {"Z===", std::nullopt},   // one character cannot make a byte
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zh==", std::nullopt},      // unused bits set: "f" has one text only
      {"Zm9=", std::nullopt},
      {"Zm9v\n", std::nullopt},  // no blanks or line ends
      {"Zm 9v", std::nullopt},
      {"Zm-_", std::nullopt},  // the URL alphabet is another form
      {"Zm9v!", std::nullopt},
      {std::string("Zg=\0", 4), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}

TEST(DecodeBase64, ReadsBackEveryEncodedLength) {
  std::string bytes;
  for (int length = 0; length < 64; ++length) {
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << length;
    bytes += static_cast<char>(length * 37 + 11);
  }
}

}  // namespace
