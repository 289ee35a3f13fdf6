// Blank ends cut off: HTTP's optional whitespace (space, tab) and, for lines that still carry
// their line end, every ASCII white space byte. Nothing inside is touched, nothing beyond ASCII.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/trim_space.hpp"

namespace {

using quenlor::isBlank;
using quenlor::trimBlanks;
using quenlor::trimWhitespace;

TEST(TrimSpace, CutsOnlyItsOwnBytesAtEitherEnd) {
  struct Case {
    std::string text;
    std::string blanks;      // trimBlanks
    std::string whitespace;  // trimWhitespace
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", "gzip"},
      {" \tgzip\t ", "gzip", "gzip"},
      {"a b\tc", "a b\tc", "a b\tc"},  // inner blanks stay
      {"  ", "", ""},
      {"", "", ""},
      {"OK\r\n", "OK\r\n", "OK"},  // a header line as libcurl hands it
      {" 200 OK \r\n", "200 OK \r\n", "200 OK"},
      {"\r\n", "\r\n", ""},
      {"\v\fx\f\v", "\v\fx\f\v", "x"},
      {"\n host \n", "\n host \n", "host"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is no ASCII
      {"\x85x", "\x85x", "\x85x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimBlanks(c.text), c.blanks) << testing::PrintToString(c.text);
    EXPECT_EQ(trimWhitespace(c.text), c.whitespace) << testing::PrintToString(c.text);
  }
}

TEST(TrimSpace, KeepsPointingIntoTheGivenText) {
  const std::string text = "\t value \r\n";
  const std::string_view trimmed = trimWhitespace(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 5u);
  const std::string blank = " \t ";
  EXPECT_EQ(trimBlanks(blank).data(), blank.data() + blank.size());  // empty, but still inside
}

// A blank is exactly what trimBlanks cuts: space and tab, no line end or other white space.
TEST(TrimSpace, BlanksAreSpaceAndTab) {
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    EXPECT_EQ(isBlank(byte), byte == ' ' || byte == '\t') << c;
    EXPECT_EQ(isBlank(byte), trimBlanks(std::string(1, byte)).empty()) << c;
  }
}

}  // namespace
