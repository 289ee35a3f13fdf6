#pragma once
// The parts of the JSON grammar that need no scanner state: byte classes, the quick run through a
// string's contents, the states of a number and the literals' spellings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenlor::listing {

enum class JsonLiteral : std::uint8_t { trueValue, falseValue, null };

namespace json {

// Bytes that end the quick run through a string's contents: quote, backslash and the control bytes.
inline constexpr std::array<bool, 256> stringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

inline constexpr std::array<bool, 256> hexDigits = [] {
  std::array<bool, 256> hex{};
  for (char c : std::string_view("0123456789abcdefABCDEF")) hex[static_cast<unsigned char>(c)] = true;
  return hex;
}();

inline unsigned char byteOf(char c) {
  return static_cast<unsigned char>(c);
}
inline bool isDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}
inline bool isWhiteSpace(char c) {
  // Space, tab, line feed and carriage return only.
  constexpr std::uint64_t mask = 1ULL << ' ' | 1ULL << '\t' | 1ULL << '\n' | 1ULL << '\r';
  return byteOf(c) <= ' ' && (mask >> byteOf(c) & 1) != 0;
}
inline bool isSimpleEscape(char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}
inline bool isHexDigit(char c) {
  return hexDigits[byteOf(c)];
}

// The first quote, backslash or control byte in [s, end), or end. Most strings of a listing are short
// keys and values, so one 16-byte probe usually finds the closing quote.
inline const char* findStringStop(const char* s, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - s >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return s + __builtin_ctz(static_cast<unsigned>(mask));
    s += 16;
  }
#endif
  while (s != end && !stringStops[byteOf(*s)]) ++s;
  return s;
}

// Where a number stands after its bytes so far, in -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
enum class NumberPart : std::uint8_t {
  start,
  minus,
  zero,
  integer,
  dot,
  fraction,
  exponentMark,
  exponentSign,
  exponent
};

// What a number that ends here lacks; null when it may end here.
inline const char* missingInNumber(NumberPart part) {
  switch (part) {
    case NumberPart::start:
    case NumberPart::minus:
      return "digit expected after '-'";
    case NumberPart::dot:
      return "digit expected after '.'";
    case NumberPart::exponentMark:
    case NumberPart::exponentSign:
      return "digit expected in exponent";
    default:
      return nullptr;
  }
}

inline std::string_view spelling(JsonLiteral which) {
  switch (which) {
    case JsonLiteral::trueValue:
      return "true";
    case JsonLiteral::falseValue:
      return "false";
    case JsonLiteral::null:
      break;
  }
  return "null";
}

}  // namespace json
}  // namespace quenlor::listing
