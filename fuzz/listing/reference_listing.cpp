// The queue-listing decoder as it was before its grammar and its listing were split into a scanner and a
// handler: one State for both. Frozen here as the differential fuzzer's oracle; do not improve it.
#include "reference_listing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>

#include "listing/json_string.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenlor::listing::reference {

namespace {

// Deeper texts are refused: the bound keeps the container stack small and fixed.
constexpr int maxDepth = 10000;

// A key with more raw bytes names no field: each character of a field's key takes at most six
// (a \u escape), and the longest key has ten characters.
constexpr std::size_t longestFieldKey = 64;

// A number with more characters than "-9223372036854775808" is no signed 64-bit integer; a cut
// number that is kept keeps only this many.
constexpr std::size_t longestInteger = 24;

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
inline bool isSimpleEscape(char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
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

bool hasHighBytes(std::string_view text) {
  for (const char c : text)
    if (byteOf(c) >= 0x80) return true;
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

// What the next value fills.
enum class Target : std::uint8_t {
  skip,
  response,
  items,
  element,
  consumers,
  name,
  node,
  vhost,
  page,
  pageCount
};

// The record's name for each target, in the order of Target, for type errors; null where a value of
// the wrong type is no error.
constexpr std::array<const char*, 10> recordNames = {
    nullptr, "Response", "Items", "an Items element", "Consumers", "Name", "Node", "Vhost", nullptr, nullptr};

// What the decoder expects next, white space aside.
enum class Expect : std::uint8_t { value, valueOrClose, keyOrClose, key, colon, afterValue, done };

// A token the last piece ended inside.
enum class Partial : std::uint8_t { none, string, number, literal };
enum class StringRole : std::uint8_t { skippedValue, skippedKey, key, text };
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

// The containers with a meaning are the outermost ones, by depth: the listing object, its Items array
// and an item. Any container inside another one is skipped.
constexpr int responseDepth = 1;
constexpr int itemsDepth = 2;
constexpr int itemDepth = 3;

// Where the decoder stands between tokens. It lives in registers while a piece is read and is stored
// at the piece's end.
struct Cursor {
  Expect expect = Expect::value;
  Target target = Target::response;  // what the next value fills
  int depth = 0;                     // open containers
  int meaningful = 0;                // the open containers with a meaning are those at depths 1 to this
  bool inObject = false;             // the innermost open container is an object

  // The meaning of the innermost open container: its depth when it has one, else 0.
  int role() const { return depth == meaningful ? depth : 0; }
};

}  // namespace

// One pass over the body as it arrives: the syntax of every byte is checked while the listing is
// filled, and a syntax error anywhere throws the filling away. Values nobody asked for are skipped
// without being built. Whole tokens inside a piece take the quick paths; only a token cut by the end
// of a piece is carried over, and of a skipped string only its escape state is.
struct QueueListingDecoder::State {
  void feed(std::string_view piece) {
    if (failed_) return;
    begin_ = piece.data();
    const char* p = begin_;
    const char* end = p + piece.size();
    if (partial_ != Partial::none && p != end) p = resume(cursor_, p, end);
    if (p != nullptr) cursor_ = run(cursor_, p, end);
    base_ += piece.size();
  }

  Expected<DecodedListing> finish() {
    if (!failed_) endOfBody();
    if (failed_) return Error{ErrorKind::listing, std::move(syntaxMessage_)};
    DecodedListing result;
    items_.resize(length_);
    result.response.Items = std::move(items_);
    result.typeError = std::move(typeError_);
    result.page = page_;
    result.pageCount = pageCount_;
    return result;
  }

  bool failed_ = false;

 private:
  // The cursor is passed by value, and the helpers on the way of every token are forced inline, so
  // that it stays in registers.
  Cursor run(Cursor c, const char* p, const char* end) {
    while (p != end) {
      if (isWhiteSpace(*p)) {
        ++p;
        continue;
      }
      switch (c.expect) {
        case Expect::value:
          p = startValue(c, p, end);
          break;
        case Expect::valueOrClose:
          p = *p == ']' ? closeContainer(c, p) : startValue(c, p, end);
          break;
        case Expect::keyOrClose:
          if (*p == '}') {
            p = closeContainer(c, p);
            break;
          }
          [[fallthrough]];
        case Expect::key:
          p = *p == '"' ? startKey(c, p + 1, end) : fail(offset(p), "object key expected");
          break;
        case Expect::colon:
          if (*p != ':') {
            p = fail(offset(p), "':' expected");
            break;
          }
          c.expect = Expect::value;
          ++p;
          break;
        case Expect::afterValue:
          p = afterValue(c, p, end);
          break;
        case Expect::done:
          p = fail(offset(p), "data after the JSON value");
          break;
      }
      if (p == nullptr) break;
    }
    return c;
  }

  [[gnu::always_inline]] const char* startValue(Cursor& c, const char* p, const char* end) {
    const char first = *p;
    if (c.target != Target::skip) {
      switch (c.target) {
        case Target::response:
          if (first == '{') return openContainer(c, p, true, true);
          break;
        case Target::items:
          if (first == '[') {
            position_ = 0;
            return openContainer(c, p, false, true);
          }
          if (first == 'n') clearItems();
          break;
        case Target::element:
          beginElement();
          if (first == '{') return openContainer(c, p, true, true);
          break;
        case Target::consumers:
        case Target::page:
        case Target::pageCount:
          if (first == '-' || isDigit(first)) return startNumber(c, p, end, true);
          break;
        case Target::name:
        case Target::node:
        case Target::vhost:
          if (first == '"') return startString(c, p + 1, end, StringRole::text);
          break;
        case Target::skip:
          break;
      }
      if (first != 'n') {
        if (const char* record = recordNames[static_cast<std::size_t>(c.target)])
          noteTypeError(offset(p), kindOf(first), record);
      }
    }
    switch (first) {
      case '"':
        return startString(c, p + 1, end, StringRole::skippedValue);
      case '{':
        return openContainer(c, p, true, false);
      case '[':
        return openContainer(c, p, false, false);
      case 't':
        return startLiteral(c, p, end, "true");
      case 'f':
        return startLiteral(c, p, end, "false");
      case 'n':
        return startLiteral(c, p, end, "null");
      default:
        return startNumber(c, p, end, false);
    }
  }

  [[gnu::always_inline]] const char* openContainer(Cursor& c, const char* p, bool object, bool meaningful) {
    if (c.depth == maxDepth) return fail(offset(p), "nesting deeper than 10000 levels");
    ++c.depth;
    std::uint64_t& word = containerWord(c.depth);
    const std::uint64_t bit = 1ULL << (c.depth & 63);
    word = object ? word | bit : word & ~bit;
    c.inObject = object;
    if (meaningful) c.meaningful = c.depth;
    if (object) {
      c.expect = Expect::keyOrClose;
    } else {
      c.expect = Expect::valueOrClose;
      c.target = c.role() == itemsDepth ? Target::element : Target::skip;
    }
    return p + 1;
  }

  [[gnu::always_inline]] const char* closeContainer(Cursor& c, const char* p) {
    if (c.depth == c.meaningful) {
      if (c.depth == itemsDepth) endItemsArray();
      --c.meaningful;
    }
    --c.depth;
    c.inObject = (containerWord(c.depth) >> (c.depth & 63) & 1) != 0;
    valueDone(c);
    return p + 1;
  }

  // The word of the container bit set that holds `depth`. A listing is a few levels deep; only a deeper
  // body makes the decoder allocate for its containers.
  std::uint64_t& containerWord(int depth) {
    const auto word = static_cast<std::size_t>(depth) >> 6;
    if (word == 0) return shallowContainers_;
    if (deepContainers_.size() < word) deepContainers_.resize(word);
    return deepContainers_[word - 1];
  }

  static void valueDone(Cursor& c) { c.expect = c.depth == 0 ? Expect::done : Expect::afterValue; }

  // After a member or element: a comma or the closing byte.
  [[gnu::always_inline]] const char* afterValue(Cursor& c, const char* p, const char* end) {
    const bool object = c.inObject;
    if (*p == ',') {
      if (!object) {
        c.expect = Expect::value;
        c.target = c.role() == itemsDepth ? Target::element : Target::skip;
        return p + 1;
      }
      c.expect = Expect::key;
      // Keys mostly follow their comma directly.
      if (end - p >= 2 && p[1] == '"') return startKey(c, p + 2, end);
      return p + 1;
    }
    if (*p == (object ? '}' : ']')) return closeContainer(c, p);
    return fail(offset(p), object ? "',' or '}' expected" : "',' or ']' expected");
  }

  // Element i lands on position i. A later Items array fills the items an earlier one left at the same
  // positions, even those cut off since: items_ keeps them beyond length_ until an empty array or null.
  void beginElement() {
    if (position_ == items_.size()) items_.emplace_back();
    if (position_ >= length_) length_ = position_ + 1;
    item_ = position_++;
  }
  void endItemsArray() {
    if (position_ == 0) {
      clearItems();
    } else {
      length_ = position_;
    }
  }
  void clearItems() {
    items_.clear();
    length_ = 0;
  }

  // ---- keys

  [[gnu::always_inline]] const char* startKey(Cursor& c, const char* p, const char* end) {
    bool escaped = false;
    const char* quote = scanString(p, end, escaped);
    if (quote == nullptr) return nullptr;
    const int meaning = c.role();
    if (quote == end) {
      beginPartialString(p, end, meaning == 0 ? StringRole::skippedKey : StringRole::key, escaped);
      return end;
    }
    c.target = meaning == 0
                   ? Target::skip
                   : targetOfKey(meaning, std::string_view(p, static_cast<std::size_t>(quote - p)), escaped);
    // The colon mostly follows its key directly.
    if (end - quote >= 2 && quote[1] == ':') {
      c.expect = Expect::value;
      return quote + 2;
    }
    c.expect = Expect::colon;
    return quote + 1;
  }

  // Out of line: inlined on every key's way, it costs more than the call.
  [[gnu::noinline]] Target targetOfKey(int meaning, std::string_view raw, bool escaped) {
    std::string_view key = raw;
    if (escaped) {
      decodeJsonString(raw, keyScratch_);
      key = keyScratch_;
    }
    if (meaning == responseDepth) {
      if (keyMatches(key, "Items", "items")) return Target::items;
      if (keyMatches(key, "page", "page")) return Target::page;
      if (keyMatches(key, "page_count", "page_count")) return Target::pageCount;
    } else if (meaning == itemDepth) {
      if (keyMatches(key, "consumers", "consumers")) return Target::consumers;
      if (keyMatches(key, "name", "name")) return Target::name;
      if (keyMatches(key, "node", "node")) return Target::node;
      if (keyMatches(key, "vhost", "vhost")) return Target::vhost;
    }
    return Target::skip;
  }

  // Exact spelling first, then simple case folding.
  [[gnu::always_inline]] static bool keyMatches(std::string_view key, std::string_view exact,
                                                std::string_view folded) {
    return key == exact || (mayFoldTo(key, folded) && foldedKeyEquals(key, folded));
  }

  // A cheap first look that turns away nearly every key of an item: a folded letter takes one to three
  // bytes, and only s and k have folding partners outside ASCII.
  [[gnu::always_inline]] static bool mayFoldTo(std::string_view key, std::string_view folded) {
    if (key.size() < folded.size() || key.size() > 3 * folded.size()) return false;
    const char first = folded.front();
    return first == 's' || first == 'k' || (key.front() | 0x20) == first;
  }

  // ---- strings

  // From inside a string's contents: the closing quote, or end when the piece ends inside the string
  // (the escape state is kept), or null after a syntax error. Escapes are checked, not decoded.
  [[gnu::always_inline]] const char* scanString(const char* s, const char* end, bool& escaped) {
    for (;;) {
      s = findStringStop(s, end);
      if (s == end) return end;
      if (*s == '"') return s;
      if (*s != '\\') return fail(offset(s), "control byte in a string");
      escaped = true;
      if (end - s < 6) {
        escapeAt_ = offset(s);
        escape_ = 1;
        s = continueEscape(s + 1, end);
        if (s == nullptr || s == end) return s;
      } else if (s[1] == 'u') {
        if (!hexDigits[byteOf(s[2])] || !hexDigits[byteOf(s[3])] || !hexDigits[byteOf(s[4])] ||
            !hexDigits[byteOf(s[5])])
          return fail(offset(s), "bad \\u escape");
        s += 6;
      } else {
        if (!isSimpleEscape(s[1])) return fail(offset(s), "bad escape");
        s += 2;
      }
    }
  }

  // An escape one byte at a time, where it may be cut: escape_ is 1 after the backslash, and 2 to 5
  // after "\u" and 0 to 3 hex digits.
  const char* continueEscape(const char* s, const char* end) {
    for (; escape_ != 0; ++s) {
      if (s == end) return end;
      if (escape_ == 1) {
        if (*s == 'u') {
          escape_ = 2;
        } else if (isSimpleEscape(*s)) {
          escape_ = 0;
        } else {
          return fail(escapeAt_, "bad escape");
        }
      } else {
        if (!hexDigits[byteOf(*s)]) return fail(escapeAt_, "bad \\u escape");
        escape_ = escape_ == 5 ? 0 : escape_ + 1;
      }
    }
    return s;
  }

  [[gnu::always_inline]] const char* startString(Cursor& c, const char* p, const char* end,
                                                 StringRole stringRole) {
    bool escaped = false;
    const char* quote = scanString(p, end, escaped);
    if (quote == nullptr) return nullptr;
    if (quote == end) {
      beginPartialString(p, end, stringRole, escaped);
      return end;
    }
    if (stringRole == StringRole::text)
      takeText(c.target, std::string_view(p, static_cast<std::size_t>(quote - p)), escaped);
    valueDone(c);
    return quote + 1;
  }

  void beginPartialString(const char* p, const char* end, StringRole stringRole, bool escaped) {
    partial_ = Partial::string;
    stringRole_ = stringRole;
    escaped_ = escaped;
    tokenStart_ = offset(p);
    kept_.clear();
    keepStringPart(p, end);
  }

  // A kept string's contents grow piece by piece; a key only as long as it could name a field.
  void keepStringPart(const char* p, const char* end) {
    if (stringRole_ == StringRole::text) {
      kept_.append(p, end);
    } else if (stringRole_ == StringRole::key && kept_.size() <= longestFieldKey) {
      kept_.append(p, std::min<std::size_t>(end - p, longestFieldKey + 1 - kept_.size()));
    }
  }

  const char* resumeString(Cursor& c, const char* p, const char* end) {
    const char* s = p;
    if (escape_ != 0) s = continueEscape(s, end);
    const char* quote = s == nullptr || s == end ? s : scanString(s, end, escaped_);
    if (quote == nullptr) return nullptr;
    keepStringPart(p, quote);
    if (quote == end) return end;
    partial_ = Partial::none;
    if (stringRole_ == StringRole::key || stringRole_ == StringRole::skippedKey) {
      const bool named = stringRole_ == StringRole::key && kept_.size() <= longestFieldKey;
      c.target = named ? targetOfKey(c.role(), kept_, escaped_) : Target::skip;
      c.expect = Expect::colon;
    } else {
      if (stringRole_ == StringRole::text) takeText(c.target, kept_, escaped_);
      valueDone(c);
    }
    return quote + 1;
  }

  void takeText(Target target, std::string_view raw, bool escaped) {
    QueueItem& item = items_[item_];
    std::string& field = target == Target::name ? item.Name : target == Target::node ? item.Node : item.Vhost;
    if (escaped || hasHighBytes(raw)) {
      decodeJsonString(raw, field);
    } else if (raw.data() == kept_.data()) {
      field.swap(kept_);  // a long name is not copied once more
    } else {
      field.assign(raw);
    }
  }

  // ---- numbers

  // The number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  [[gnu::always_inline]] const char* startNumber(Cursor& c, const char* p, const char* end, bool kept) {
    const char* s = p;
    if (*s == '-') ++s;
    if (s == end) return startPartialNumber(p, end, kept);
    if (*s == '0') {
      ++s;
    } else if (isDigit(*s)) {
      do ++s;
      while (s != end && isDigit(*s));
    } else {
      return fail(offset(s), s == p ? "value expected" : "digit expected after '-'");
    }
    bool integral = true;
    if (s != end && *s == '.') {
      integral = false;
      ++s;
      if (s != end && !isDigit(*s)) return fail(offset(s), "digit expected after '.'");
      while (s != end && isDigit(*s)) ++s;
    }
    if (s != end && (*s == 'e' || *s == 'E')) {
      integral = false;
      ++s;
      if (s != end && (*s == '+' || *s == '-')) ++s;
      if (s != end && !isDigit(*s)) return fail(offset(s), "digit expected in exponent");
      while (s != end && isDigit(*s)) ++s;
    }
    // Only a byte after the number ends it; the next piece may still extend it.
    if (s == end) return startPartialNumber(p, end, kept);
    if (kept) takeNumber(c.target, integral, p, s, offset(p));
    valueDone(c);
    return s;
  }

  const char* startPartialNumber(const char* p, const char* end, bool kept) {
    partial_ = Partial::number;
    numberPart_ = NumberPart::start;
    numberKept_ = kept;
    numberLength_ = 0;
    tokenStart_ = offset(p);
    continueNumber(p, end);
    return end;
  }

  // The number grammar one byte at a time: the end of the number, or end while it may go on.
  const char* continueNumber(const char* p, const char* end) {
    const char* s = p;
    NumberPart part = numberPart_;
    for (; s != end; ++s) {
      const char ch = *s;
      switch (part) {
        case NumberPart::start:
          part = ch == '-' ? NumberPart::minus : ch == '0' ? NumberPart::zero : NumberPart::integer;
          continue;
        case NumberPart::minus:
          if (ch == '0') {
            part = NumberPart::zero;
          } else if (isDigit(ch)) {
            part = NumberPart::integer;
          } else {
            return fail(offset(s), "digit expected after '-'");
          }
          continue;
        case NumberPart::dot:
          if (!isDigit(ch)) return fail(offset(s), "digit expected after '.'");
          part = NumberPart::fraction;
          continue;
        case NumberPart::exponentMark:
          if (ch == '+' || ch == '-') {
            part = NumberPart::exponentSign;
            continue;
          }
          [[fallthrough]];
        case NumberPart::exponentSign:
          if (!isDigit(ch)) return fail(offset(s), "digit expected in exponent");
          part = NumberPart::exponent;
          continue;
        case NumberPart::integer:
          if (isDigit(ch)) continue;
          [[fallthrough]];
        case NumberPart::zero:
          if (ch == '.') {
            part = NumberPart::dot;
            continue;
          }
          [[fallthrough]];
        case NumberPart::fraction:
          if (part == NumberPart::fraction && isDigit(ch)) continue;
          if (ch == 'e' || ch == 'E') {
            part = NumberPart::exponentMark;
            continue;
          }
          break;
        case NumberPart::exponent:
          if (isDigit(ch)) continue;
          break;
      }
      break;  // the byte is not the number's
    }
    numberPart_ = part;
    if (numberKept_) {
      const auto n = std::min<std::size_t>(longestInteger + 1 - numberLength_, s - p);
      std::memcpy(numberText_.data() + numberLength_, p, n);
      numberLength_ += n;
    }
    return s;
  }

  void endPartialNumber(Cursor& c) {
    partial_ = Partial::none;
    if (numberKept_) {
      const bool integral = numberPart_ == NumberPart::zero || numberPart_ == NumberPart::integer;
      const char* text = numberText_.data();
      takeNumber(c.target, integral && numberLength_ <= longestInteger, text, text + numberLength_,
                 tokenStart_);
    }
    valueDone(c);
  }

  void takeNumber(Target target, bool integral, const char* first, const char* last, std::size_t at) {
    std::int64_t value = 0;
    const auto [stop, ec] = std::from_chars(first, last, value);
    const bool ok = integral && ec == std::errc() && stop == last;
    switch (target) {
      case Target::consumers:
        if (ok) {
          items_[item_].Consumers = value;
        } else {
          noteTypeError(at, "a number that is not a signed 64-bit integer", "Consumers");
        }
        break;
      case Target::page:
        if (ok) page_ = value;
        break;
      case Target::pageCount:
        if (ok) pageCount_ = value;
        break;
      default:
        break;
    }
  }

  // ---- literals

  [[gnu::always_inline]] const char* startLiteral(Cursor& c, const char* p, const char* end,
                                                  std::string_view word) {
    const auto available = static_cast<std::size_t>(end - p);
    if (available >= word.size()) {
      if (std::memcmp(p, word.data(), word.size()) != 0) return fail(offset(p), "bad literal");
      valueDone(c);
      return p + word.size();
    }
    if (std::memcmp(p, word.data(), available) != 0) return fail(offset(p), "bad literal");
    partial_ = Partial::literal;
    literal_ = word;
    literalMatched_ = available;
    tokenStart_ = offset(p);
    return end;
  }

  const char* resumeLiteral(Cursor& c, const char* p, const char* end) {
    const std::size_t n = std::min<std::size_t>(literal_.size() - literalMatched_, end - p);
    if (std::memcmp(p, literal_.data() + literalMatched_, n) != 0) return fail(tokenStart_, "bad literal");
    literalMatched_ += n;
    if (literalMatched_ < literal_.size()) return end;
    partial_ = Partial::none;
    valueDone(c);
    return p + n;
  }

  // ---- pieces and the end

  // Goes on with the token the last piece ended inside.
  const char* resume(Cursor& c, const char* p, const char* end) {
    switch (partial_) {
      case Partial::string:
        return resumeString(c, p, end);
      case Partial::number: {
        const char* s = continueNumber(p, end);
        if (s != nullptr && s != end) endPartialNumber(c);
        return s;
      }
      case Partial::literal:
        return resumeLiteral(c, p, end);
      case Partial::none:
        break;
    }
    return p;
  }

  void endOfBody() {
    const std::size_t at = base_;
    Cursor& c = cursor_;
    switch (partial_) {
      case Partial::string:
        // A \u escape the body cuts short is a bad escape at its backslash; any other string is
        // unterminated from its start.
        fail(escape_ >= 2 ? escapeAt_ : tokenStart_, escape_ >= 2 ? "bad \\u escape" : "unterminated string");
        return;
      case Partial::literal:
        fail(tokenStart_, "bad literal");
        return;
      case Partial::number:
        if (const char* missing = missingInNumber(numberPart_)) {
          fail(at, missing);
          return;
        }
        endPartialNumber(c);
        break;
      case Partial::none:
        break;
    }
    if (const char* missing = missingAtEnd(c)) fail(at, missing);
  }

  // What a number that ends here lacks; null when it may end here.
  static const char* missingInNumber(NumberPart part) {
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

  // What a body that ends between tokens lacks; null when it may end here.
  static const char* missingAtEnd(const Cursor& c) {
    switch (c.expect) {
      case Expect::done:
        return nullptr;
      case Expect::value:
        return c.depth == 0 ? "no JSON value in the body" : "value expected";
      case Expect::valueOrClose:
        return "value expected";
      case Expect::keyOrClose:
      case Expect::key:
        return "object key expected";
      case Expect::colon:
        return "':' expected";
      case Expect::afterValue:
        break;
    }
    if (c.role() == 0) return "unterminated array or object";
    return c.inObject ? "',' or '}' expected" : "',' or ']' expected";
  }

  std::size_t offset(const char* p) const { return base_ + static_cast<std::size_t>(p - begin_); }

  [[gnu::cold]] const char* fail(std::size_t at, const char* what) {
    failed_ = true;
    syntaxMessage_ = "syntax error at byte " + std::to_string(at) + ": " + what;
    items_ = {};  // nothing of a failed body is kept while the rest of it is read
    return nullptr;
  }

  [[gnu::cold]] void noteTypeError(std::size_t at, const char* kind, const char* record) {
    // A count in a form that cannot be read is a count of 0; no count at all is none.
    if (std::string_view(record) == "Consumers" && !items_[item_].Consumers) items_[item_].Consumers = 0;
    if (typeError_) return;
    typeError_ = Error{ErrorKind::listing, std::string("cannot put ") + kind + " into " + record + " (byte " +
                                               std::to_string(at) + ")"};
  }

  // Where the current piece starts in the body.
  const char* begin_ = nullptr;
  std::size_t base_ = 0;

  Cursor cursor_;
  // Bit set: an object at that depth. The decoder stays small enough for the allocator's quick
  // reuse, which keeps the heap of back-to-back decodes from being trimmed and faulted in again.
  std::uint64_t shallowContainers_ = 0;
  std::vector<std::uint64_t> deepContainers_;

  // The token the last piece ended inside.
  Partial partial_ = Partial::none;
  std::size_t tokenStart_ = 0;  // where it starts (a string: its contents)
  StringRole stringRole_ = StringRole::skippedValue;
  int escape_ = 0;
  bool escaped_ = false;  // the string has an escape
  std::size_t escapeAt_ = 0;
  std::string kept_;  // a cut key or text, raw
  NumberPart numberPart_ = NumberPart::start;
  bool numberKept_ = false;
  std::size_t numberLength_ = 0;
  std::array<char, longestInteger + 1> numberText_{};
  std::string_view literal_;
  std::size_t literalMatched_ = 0;

  std::vector<QueueItem> items_;  // positions up to length_ are the list; later ones wait for reuse
  std::size_t length_ = 0;
  std::size_t position_ = 0;  // of the next element of the open Items array
  std::size_t item_ = 0;      // the item being filled
  std::string keyScratch_;    // a key with escapes, decoded
  std::optional<Error> typeError_;
  std::optional<std::int64_t> page_;
  std::optional<std::int64_t> pageCount_;
  std::string syntaxMessage_;
};

QueueListingDecoder::QueueListingDecoder() : state_(std::make_unique<State>()) {}
QueueListingDecoder::~QueueListingDecoder() = default;
QueueListingDecoder::QueueListingDecoder(QueueListingDecoder&&) noexcept = default;
QueueListingDecoder& QueueListingDecoder::operator=(QueueListingDecoder&&) noexcept = default;

void QueueListingDecoder::feed(std::string_view piece) {
  state_->feed(piece);
}

bool QueueListingDecoder::failed() const {
  return state_->failed_;
}

Expected<DecodedListing> QueueListingDecoder::finish() {
  Expected<DecodedListing> result = state_->finish();
  *state_ = State{};
  return result;
}

Expected<DecodedListing> decodeQueueListing(std::string_view body) {
  QueueListingDecoder decoder;
  decoder.feed(body);
  return decoder.finish();
}

}  // namespace quenlor::listing::reference
