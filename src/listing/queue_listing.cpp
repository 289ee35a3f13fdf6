#include "listing/queue_listing.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>

#include "listing/json_string.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenlor::listing {

namespace {

// Deeper texts are refused: the bound keeps the container stack small and fixed.
constexpr int maxDepth = 10000;

// Bytes that end the quick run through a string's contents: quote, backslash and the control bytes.
constexpr std::array<bool, 256> stringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

constexpr std::array<bool, 256> hexDigits = [] {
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

bool hasHighBytes(const char* s, const char* end) {
  for (; s != end; ++s)
    if (byteOf(*s) >= 0x80) return true;
  return false;
}

const char* kindOf(char first) {
  switch (first) {
    case '"':
      return "a string";
    case '[':
      return "an array";
    case '{':
      return "an object";
    case 't':
    case 'f':
      return "a boolean";
    default:
      return "a number";
  }
}

enum class ItemField { none, consumers, name, node };

// One pass over the body: the syntax of every byte is checked while the listing is filled, and a syntax
// error anywhere throws the filling away. Values nobody asked for are skipped without being built.
class Decoder {
 public:
  explicit Decoder(std::string_view body)
      : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

  DecodedListing run() {
    DecodedListing result;
    if (!decodeBody()) {
      result.error = Error{ErrorKind::listing, std::move(syntaxMessage_)};
      result.syntaxError = true;
      return result;
    }
    items_.resize(length_);
    result.response.Items = std::move(items_);
    result.error = std::move(typeError_);
    return result;
  }

 private:
  bool decodeBody() {
    skipWhiteSpace();
    if (p_ == end_) return fail("no JSON value in the body");
    if (*p_ == '{') {
      if (!decodeResponse()) return false;
    } else if (*p_ == 'n') {
      if (!literal("null")) return false;
    } else {
      noteTypeError(kindOf(*p_), "Response");
      if (!skipValue(0)) return false;
    }
    skipWhiteSpace();
    if (p_ != end_) return fail("data after the JSON value");
    return true;
  }

  // The top-level object: only its Items key is of interest.
  bool decodeResponse() {
    ++p_;
    skipWhiteSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (!readKey(key, escaped)) return false;
      if (keyMatches(key, escaped, "Items", "items")) {
        if (!decodeItemsValue()) return false;
      } else if (!skipValue(1)) {
        return false;
      }
      if (!nextMember('}')) return false;
      if (closed_) return true;
    }
  }

  bool decodeItemsValue() {
    if (*p_ == '[') return decodeItemsArray();
    if (*p_ == 'n') {
      if (!literal("null")) return false;
      items_.clear();
      length_ = 0;
      return true;
    }
    noteTypeError(kindOf(*p_), "Items");
    return skipValue(1);
  }

  // Element i lands on position i. A later Items array fills the items an earlier one left at the same
  // positions, even those cut off since: items_ keeps them beyond length_ until an empty array or null.
  bool decodeItemsArray() {
    ++p_;
    skipWhiteSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      items_.clear();
      length_ = 0;
      return true;
    }
    std::size_t position = 0;
    for (;;) {
      if (p_ == end_) return fail("value expected");
      if (position == items_.size()) items_.emplace_back();
      if (position >= length_) length_ = position + 1;
      QueueItem& item = items_[position];
      ++position;
      if (*p_ == '{') {
        if (!decodeItem(item)) return false;
      } else if (*p_ == 'n') {
        if (!literal("null")) return false;
      } else {
        noteTypeError(kindOf(*p_), "an Items element");
        if (!skipValue(2)) return false;
      }
      if (!nextMember(']')) return false;
      if (closed_) break;
    }
    length_ = position;
    return true;
  }

  bool decodeItem(QueueItem& item) {
    ++p_;
    skipWhiteSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (!readKey(key, escaped)) return false;
      bool ok = true;
      switch (itemField(key, escaped)) {
        case ItemField::consumers:
          ok = decodeConsumers(item.Consumers);
          break;
        case ItemField::name:
          ok = decodeText(item.Name, "Name");
          break;
        case ItemField::node:
          ok = decodeText(item.Node, "Node");
          break;
        case ItemField::none:
          ok = skipMemberValue();
          break;
      }
      if (!ok || !nextMember('}')) return false;
      if (closed_) return true;
    }
  }

  bool decodeConsumers(std::int64_t& field) {
    const char c = *p_;
    if (c == '-' || isDigit(c)) {
      const char* start = p_;
      bool integral = false;
      if (!skipNumber(integral)) return false;
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(start, p_, value);
      if (integral && ec == std::errc() && end == p_) {
        field = value;
      } else {
        noteTypeErrorAt(start, "a number that is not a signed 64-bit integer", "Consumers");
      }
      return true;
    }
    if (c == 'n') return literal("null");
    noteTypeError(kindOf(c), "Consumers");
    return skipValue(3);
  }

  bool decodeText(std::string& field, const char* fieldName) {
    const char c = *p_;
    if (c == '"') {
      ++p_;
      const char* start = p_;
      bool escaped = false;
      if (!scanString(escaped)) return false;
      const char* stop = p_ - 1;
      if (!escaped && !hasHighBytes(start, stop)) {
        field.assign(start, stop);
      } else {
        decodeJsonString(std::string_view(start, static_cast<std::size_t>(stop - start)), field);
      }
      return true;
    }
    if (c == 'n') return literal("null");
    noteTypeError(kindOf(c), fieldName);
    return skipValue(3);
  }

  ItemField itemField(std::string_view key, bool escaped) {
    if (keyMatches(key, escaped, "consumers", "consumers")) return ItemField::consumers;
    if (keyMatches(key, escaped, "name", "name")) return ItemField::name;
    if (keyMatches(key, escaped, "node", "node")) return ItemField::node;
    return ItemField::none;
  }

  // Exact spelling first, then simple case folding; a key with escapes is compared in decoded form.
  bool keyMatches(std::string_view raw, bool escaped, std::string_view exact, std::string_view folded) {
    if (!escaped) return raw == exact || (mayFoldTo(raw, folded) && foldedKeyEquals(raw, folded));
    decodeJsonString(raw, keyScratch_);
    return keyScratch_ == exact || foldedKeyEquals(keyScratch_, folded);
  }

  // A cheap first look that turns away nearly every key of an item: a folded letter takes one to three
  // bytes, and only s and k have folding partners outside ASCII.
  static bool mayFoldTo(std::string_view key, std::string_view folded) {
    if (key.size() < folded.size() || key.size() > 3 * folded.size()) return false;
    const char first = folded.front();
    return first == 's' || first == 'k' || (key.front() | 0x20) == first;
  }

  // A member's key and its colon; leaves p_ on the value.
  bool readKey(std::string_view& key, bool& escaped) {
    if (p_ == end_ || *p_ != '"') return fail("object key expected");
    ++p_;
    const char* start = p_;
    if (!scanString(escaped)) return false;
    key = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
    skipWhiteSpace();
    if (p_ == end_ || *p_ != ':') return fail("':' expected");
    ++p_;
    skipWhiteSpace();
    if (p_ == end_) return fail("value expected");
    return true;
  }

  // After a member or element: a comma (then p_ is left on the next key or value) or the closing byte.
  bool nextMember(char closing) {
    skipWhiteSpace();
    if (p_ != end_) {
      if (*p_ == ',') {
        ++p_;
        skipWhiteSpace();
        closed_ = false;
        return true;
      }
      if (*p_ == closing) {
        ++p_;
        closed_ = true;
        return true;
      }
    }
    return fail(closing == '}' ? "',' or '}' expected" : "',' or ']' expected");
  }

  // Most values of an item are strings and numbers: they are stepped over here without the container loop.
  bool skipMemberValue() {
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return skipString();
    }
    if (c == '-' || isDigit(c)) {
      bool integral = false;
      return skipNumber(integral);
    }
    return skipValue(3);
  }

  // Checks and steps over one value of any kind and depth; `depth` is the nesting of the containers
  // around it. Containers are tracked on an explicit stack, never by recursion.
  bool skipValue(int depth) {
    const int base = depth;
    for (;;) {
      if (p_ == end_) return fail("value expected");
      switch (*p_) {
        case '"':
          ++p_;
          if (!skipString()) return false;
          break;
        case '{':
          if (depth == maxDepth) return fail("nesting deeper than 10000 levels");
          ++depth;
          setObject(depth, true);
          ++p_;
          skipWhiteSpace();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth;
            break;
          }
          if (!skipKey()) return false;
          continue;
        case '[':
          if (depth == maxDepth) return fail("nesting deeper than 10000 levels");
          ++depth;
          setObject(depth, false);
          ++p_;
          skipWhiteSpace();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth;
            break;
          }
          continue;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          bool integral = false;
          if (!skipNumber(integral)) return false;
          break;
        }
      }
      // A value ended: close what ends with it, or step to the next member.
      for (;;) {
        if (depth == base) return true;
        skipWhiteSpace();
        if (p_ == end_) return fail("unterminated array or object");
        const bool object = isObject(depth);
        if (*p_ == ',') {
          ++p_;
          skipWhiteSpace();
          if (object && !skipKey()) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return fail(object ? "',' or '}' expected" : "',' or ']' expected");
        ++p_;
        --depth;
      }
    }
  }

  bool skipKey() {
    if (p_ == end_ || *p_ != '"') return fail("object key expected");
    ++p_;
    if (!skipString()) return false;
    skipWhiteSpace();
    if (p_ == end_ || *p_ != ':') return fail("':' expected");
    ++p_;
    skipWhiteSpace();
    return true;
  }

  bool skipString() {
    bool escaped = false;
    return scanString(escaped);
  }

  // From just after the opening quote to just after the closing one; escapes are checked, not decoded.
  bool scanString(bool& escaped) {
    const char* s = p_;
    for (;;) {
      s = findStringStop(s, end_);
      if (s == end_) return fail("unterminated string");
      if (*s == '"') {
        p_ = s + 1;
        return true;
      }
      if (*s != '\\') {
        p_ = s;
        return fail("control byte in a string");
      }
      escaped = true;
      if (end_ - s < 2) return fail("unterminated string");
      switch (s[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          s += 2;
          break;
        case 'u':
          if (end_ - s < 6 || !hexDigits[byteOf(s[2])] || !hexDigits[byteOf(s[3])] ||
              !hexDigits[byteOf(s[4])] || !hexDigits[byteOf(s[5])]) {
            p_ = s;
            return fail("bad \\u escape");
          }
          s += 6;
          break;
        default:
          p_ = s;
          return fail("bad escape");
      }
    }
  }

  // The number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool skipNumber(bool& integral) {
    const char* s = p_;
    if (*s == '-') ++s;
    if (s == end_) return failAt(s, "digit expected after '-'");
    if (*s == '0') {
      ++s;
    } else if (isDigit(*s)) {
      do ++s;
      while (s != end_ && isDigit(*s));
    } else {
      return failAt(s, s == p_ ? "value expected" : "digit expected after '-'");
    }
    integral = true;
    if (s != end_ && *s == '.') {
      integral = false;
      ++s;
      if (s == end_ || !isDigit(*s)) return failAt(s, "digit expected after '.'");
      do ++s;
      while (s != end_ && isDigit(*s));
    }
    if (s != end_ && (*s == 'e' || *s == 'E')) {
      integral = false;
      ++s;
      if (s != end_ && (*s == '+' || *s == '-')) ++s;
      if (s == end_ || !isDigit(*s)) return failAt(s, "digit expected in exponent");
      do ++s;
      while (s != end_ && isDigit(*s));
    }
    p_ = s;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return fail("bad literal");
    p_ += word.size();
    return true;
  }

  void skipWhiteSpace() {
    while (p_ != end_ && isWhiteSpace(*p_)) ++p_;
  }

  void setObject(int depth, bool object) {
    const auto word = static_cast<std::size_t>(depth) >> 6;
    const std::uint64_t bit = 1ULL << (depth & 63);
    containers_[word] = object ? containers_[word] | bit : containers_[word] & ~bit;
  }
  bool isObject(int depth) const {
    return (containers_[static_cast<std::size_t>(depth) >> 6] >> (depth & 63) & 1) != 0;
  }

  [[gnu::cold]] bool failAt(const char* at, const char* what) {
    p_ = at;
    return fail(what);
  }
  [[gnu::cold]] bool fail(const char* what) {
    syntaxMessage_ = "syntax error at byte " + std::to_string(p_ - begin_) + ": " + what;
    return false;
  }

  [[gnu::cold]] void noteTypeError(const char* kind, const char* target) {
    noteTypeErrorAt(p_, kind, target);
  }
  [[gnu::cold]] void noteTypeErrorAt(const char* at, const char* kind, const char* target) {
    if (typeError_) return;
    typeError_ = Error{ErrorKind::listing, std::string("cannot put ") + kind + " into " + target + " (byte " +
                       std::to_string(at - begin_) + ")"};
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool closed_ = false;           // what the last nextMember met: the closing byte, not a comma
  std::vector<QueueItem> items_;  // positions up to length_ are the list; later ones wait for reuse
  std::size_t length_ = 0;
  std::string keyScratch_;          // a key with escapes, decoded
  std::optional<Error> typeError_;  // the first, in body order
  std::string syntaxMessage_;
  std::array<std::uint64_t, maxDepth / 64 + 1> containers_{};  // bit set: an object at that depth
};

}  // namespace

DecodedListing decodeQueueListing(std::string_view body) {
  return Decoder(body).run();
}

}  // namespace quenlor::listing
