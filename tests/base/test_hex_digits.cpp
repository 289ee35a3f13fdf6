// Hex digits read in either case and nothing else; a byte written as "%XX" in upper case.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex_digits.hpp"

namespace {

// The loop counts in an int so that it can pass 255 and end. Each digit has a value of 0 to 15, as
// 'b' gives 98 - 97 + 10 = 11, and any other byte must give -1.
TEST(HexDigits, EveryByteReadsAsItsValueOrNone) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    int want = -1;
    if (byte >= '0' && byte <= '9') want = byte - '0';
    if (byte >= 'a' && byte <= 'f') want = byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') want = byte - 'A' + 10;
    EXPECT_EQ(quenlor::hexDigitValue(c), want) << byte;
    EXPECT_EQ(quenlor::isHexDigit(c), want >= 0) << byte;
  }
}

TEST(HexDigits, PercentEncodedBytes) {
  const std::vector<std::pair<unsigned char, std::string>> cases = {
      {0x00, "%00"}, {0x0a, "%0A"}, {' ', "%20"}, {'%', "%25"}, {0x7f, "%7F"}, {0xc3, "%C3"}, {0xff, "%FF"}};
  for (const auto& [byte, encoded] : cases) {
    // Text already in the string shows that the encoded byte is added after it and does not
    // replace it.
    std::string out = "x";
    quenlor::appendPercentEncoded(out, byte);
    EXPECT_EQ(out, "x" + encoded) << int(byte);
  }
}

}  // namespace
