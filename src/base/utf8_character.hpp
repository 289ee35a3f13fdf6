#pragma once
// UTF-8 as text must hold it: which bytes make one valid character.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlor {

// Length of the valid UTF-8 character at the front of `text` (1 for ASCII), or 0 if none begins
// there: overlong forms, surrogates and code points above U+10FFFF are not valid.
inline std::size_t utf8CharacterLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

// Cuts `text` to at most `longest` bytes, at a character's start: a cut never leaves half of a
// UTF-8 character behind. Only a continuation byte is stepped over, at most three of them.
inline void cutAtCharacter(std::string& text, std::size_t longest) {
  if (text.size() <= longest) return;
  std::size_t cut = longest;
  for (int stepped = 0; stepped < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++stepped) {
    --cut;
  }
  text.resize(cut);
}

}  // namespace quenlor
