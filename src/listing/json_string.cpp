/*
 * Turns the raw contents of a JSON string into UTF-8 and compares decoded keys with lower-case
 * ASCII names. Decoding walks the input once, taking an escape, an ASCII byte or a longer UTF-8
 * character per step and appending to the caller's string. It relies on the escapes having been
 * checked beforehand: a backslash is taken to have its complete escape behind it.
 */
#include "listing/json_string.hpp"

#include <cstddef>
#include <cstdint>

#include "base/ascii_case.hpp"
#include "base/hex_digits.hpp"
#include "base/utf8_character.hpp"

namespace quenlor::listing {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the `< 0x80`
// tests.
unsigned char byteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// The four hex digits after "\u" at `i`; -1 when there is no such escape there.
long unicodeEscapeAt(std::string_view text, std::size_t i) {
  // The length test comes first, so the reads up to i + 5 stay inside the text; `i` must not
  // exceed the size, or the subtraction wraps.
  if (text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  unsigned value = 0;
  for (std::size_t k = 2; k < 6; ++k) value = value << 4 | static_cast<unsigned>(hexDigitValue(text[i + k]));
  return static_cast<long>(value);
}

// U+00E9 takes the two-byte form: 0xC0 | 3, then 0x80 | 0x29, giving C3 A9.
void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char simpleEscape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // the quote, the backslash and the slash stand for themselves
  }
}

}  // namespace

void decodeJsonString(std::string_view contents, std::string& out) {
  out.clear();
  out.reserve(contents.size());
  std::size_t i = 0;
  while (i < contents.size()) {
    const unsigned char c = byteAt(contents, i);
    if (c == '\\') {
      if (contents[i + 1] != 'u') {
        out += simpleEscape(contents[i + 1]);
        i += 2;
        continue;
      }
      auto cp = static_cast<std::uint32_t>(unicodeEscapeAt(contents, i));
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        // Only a high surrogate directly followed by a low one makes a character; the escape after an
        // unpaired one is read again on its own.
        const long low = cp < 0xDC00 ? unicodeEscapeAt(contents, i) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          i += 6;
        } else {
          cp = 0xFFFD;
        }
      }
      appendCodePoint(out, cp);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = utf8CharacterLength(contents.substr(i)); n != 0) {
      out.append(contents.substr(i, n));
      i += n;
    } else {
      out += replacementCharacter;
      // Moving on by one byte lets a valid character right after the bad byte still be found.
      ++i;
    }
  }
}

// `lowerAscii` must be lower case already, as only the key's side is folded.
bool foldedKeyEquals(std::string_view key, std::string_view lowerAscii) {
  std::size_t i = 0;
  for (const char want : lowerAscii) {
    if (i == key.size()) return false;
    const unsigned char c = byteAt(key, i);
    if (c < 0x80) {
      if (quenlor::lowerAscii(static_cast<char>(c)) != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  // Key bytes left over mean a longer key, so no match.
  return i == key.size();
}

}  // namespace quenlor::listing
