// Control bytes kept out of messages. A whole message is made one line by escaping its control
// bytes alone; a quoted piece (quoteText) escapes more and names the common ones. Both show any
// other control byte the same way, as \xNN.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/control_bytes.hpp"
#include "base/quote_text.hpp"

namespace {

using quenlor::escapeControlBytes;
using quenlor::isControlByte;
using quenlor::quoteText;

TEST(ControlBytes, AreTheC0ControlsAndDel) {
  struct Case {
    unsigned char byte;
    bool control;
  };
  const std::vector<Case> cases = {
      {0x00, true}, {'\t', true}, {'\n', true},  {0x1b, true},  {0x1f, true},  {' ', false},
      {'~', false}, {0x7f, true}, {0x80, false}, {0x9b, false}, {0xff, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isControlByte(c.byte), c.control) << int(c.byte);
}

TEST(ControlBytes, EscapedInAMessageAndInQuotedText) {
  struct Case {
    std::string text;
    std::string escaped;  // escapeControlBytes
    std::string quoted;   // quoteText
  };
  const std::vector<Case> cases = {
      {"plain", "plain", R"("plain")"},
      {"web config /etc/a\nb.yml: x", R"(web config /etc/a\x0ab.yml: x)", R"("web config /etc/a\nb.yml: x")"},
      {"tab\there", R"(tab\x09here)", R"("tab\there")"},
      {"\x1b[2J\x1b]0;owned\x07", R"(\x1b[2J\x1b]0;owned\x07)", R"("\x1b[2J\x1b]0;owned\a")"},
      {std::string("nul\0end", 7), R"(nul\x00end)", R"("nul\x00end")"},
      {"\x1f\x7f", R"(\x1f\x7f)", R"("\x1f\x7f")"},
      // What a message already quoted stays as it is; the quoted form escapes it again.
      {R"(key "a\"b")", R"(key "a\"b")", R"("key \"a\\\"b\"")"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad \xff byte", "bad \xff byte", R"("bad \xff byte")"},  // only quoted text checks UTF-8
      {"", "", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControlBytes(c.text), c.escaped) << testing::PrintToString(c.text);
    EXPECT_EQ(quoteText(c.text), c.quoted) << testing::PrintToString(c.text);
  }
}

}  // namespace
