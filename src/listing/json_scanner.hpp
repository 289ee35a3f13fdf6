#pragma once
// A resumable JSON scanner. It checks the grammar of a text that arrives in pieces, cut anywhere, and
// tells its handler what it meets; it knows no field names and builds no values. The handler is a
// template parameter, so its calls inline into the scanner's loop and a value the handler does not
// want costs it one test.
//
// A Handler offers, called in text order (`at` is the offset of a value's first byte in the text):
//   void objectBegin(std::size_t at);   void objectEnd();
//   void arrayBegin(std::size_t at);    void arrayEnd();
//   void keyPart(std::string_view raw); void key(std::string_view raw, bool escaped);
//   void stringPart(std::string_view raw);
//   void string(std::string_view raw, bool escaped, std::size_t at);
//   void numberPart(std::string_view text);
//   void number(std::string_view text, bool integral, std::size_t at);
//   void literal(JsonLiteral which, std::size_t at);
//   bool readsInnermost() const;  // whether it reads the innermost open container, or skips it
// A string comes raw, as between its quotes: escapes checked, not decoded; `escaped` says whether it
// has any. A string or number that a piece's end cuts comes as parts, then the rest with its end (that
// rest may be empty). A number is integral without a fraction or an exponent. After a syntax error the
// handler hears nothing more.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "listing/json_grammar.hpp"

namespace quenlor::listing {

template <class Handler>
class JsonScanner {
 public:
  Handler& handler() { return handler_; }
  const Handler& handler() const { return handler_; }

  // The next piece of the text, in order; empty pieces are allowed. After a syntax error the pieces
  // are taken and dropped.
  void feed(std::string_view piece) {
    if (failed_) return;
    begin_ = piece.data();
    const char* p = begin_;
    const char* end = p + piece.size();
    if (partial_ != Partial::none && p != end) p = resume(cursor_, p, end);
    if (p != nullptr) cursor_ = run(cursor_, p, end);
    base_ += piece.size();
  }

  // The end of the text: a token or container left open, or no value at all, is a syntax error.
  void finish() {
    if (!failed_) endOfText();
  }

  bool failed() const { return failed_; }
  // "syntax error at byte N: what", after a syntax error.
  const std::string& message() const { return message_; }

 private:
  // Deeper texts are refused: the bound keeps the container stack small and fixed.
  static constexpr int maxDepth = 10000;

  // What the scanner expects next, white space aside.
  enum class Expect : std::uint8_t { value, valueOrClose, keyOrClose, key, colon, afterValue, done };

  // A token the last piece ended inside.
  enum class Partial : std::uint8_t { none, string, number, literal };
  using NumberPart = json::NumberPart;

  // Where the scanner stands between tokens. It lives in registers while a piece is read and is stored
  // at the piece's end.
  struct Cursor {
    Expect expect = Expect::value;
    int depth = 0;          // open containers
    bool inObject = false;  // the innermost open container is an object
  };

  // The cursor is passed by value, and the helpers on the way of every token are forced inline, so
  // that it stays in registers.
  Cursor run(Cursor c, const char* p, const char* end) {
    while (p != end) {
      if (json::isWhiteSpace(*p)) {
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
    switch (*p) {
      case '"':
        return startString(c, p + 1, end);
      case '{':
        return openContainer(c, p, true);
      case '[':
        return openContainer(c, p, false);
      case 't':
        return startLiteral(c, p, end, JsonLiteral::trueValue);
      case 'f':
        return startLiteral(c, p, end, JsonLiteral::falseValue);
      case 'n':
        return startLiteral(c, p, end, JsonLiteral::null);
      default:
        return startNumber(c, p, end);
    }
  }

  // ---- containers

  [[gnu::always_inline]] const char* openContainer(Cursor& c, const char* p, bool object) {
    if (c.depth == maxDepth) return fail(offset(p), "nesting deeper than 10000 levels");
    ++c.depth;
    std::uint64_t& word = containerWord(c.depth);
    const std::uint64_t bit = 1ULL << (c.depth & 63);
    word = object ? word | bit : word & ~bit;
    c.inObject = object;
    if (object) {
      c.expect = Expect::keyOrClose;
      handler_.objectBegin(offset(p));
    } else {
      c.expect = Expect::valueOrClose;
      handler_.arrayBegin(offset(p));
    }
    return p + 1;
  }

  [[gnu::always_inline]] const char* closeContainer(Cursor& c, const char* p) {
    if (c.inObject) {
      handler_.objectEnd();
    } else {
      handler_.arrayEnd();
    }
    --c.depth;
    c.inObject = (containerWord(c.depth) >> (c.depth & 63) & 1) != 0;
    valueDone(c);
    return p + 1;
  }

  // The word of the container bit set that holds `depth`. Most texts are a few levels deep; only a
  // deeper one makes the scanner allocate for its containers.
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

  // ---- strings

  [[gnu::always_inline]] const char* startKey(Cursor& c, const char* p, const char* end) {
    bool escaped = false;
    const char* quote = closingQuote(p, end, true, escaped);
    if (quote == nullptr || quote == end) return quote;
    handler_.key(std::string_view(p, static_cast<std::size_t>(quote - p)), escaped);
    // The colon mostly follows its key directly.
    if (end - quote >= 2 && quote[1] == ':') {
      c.expect = Expect::value;
      return quote + 2;
    }
    c.expect = Expect::colon;
    return quote + 1;
  }

  [[gnu::always_inline]] const char* startString(Cursor& c, const char* p, const char* end) {
    bool escaped = false;
    const char* quote = closingQuote(p, end, false, escaped);
    if (quote == nullptr || quote == end) return quote;
    handler_.string(std::string_view(p, static_cast<std::size_t>(quote - p)), escaped, offset(p - 1));
    valueDone(c);
    return quote + 1;
  }

  // From a string's start: its closing quote, or end when the piece ends inside the string (it is then
  // carried over), or null after a syntax error.
  [[gnu::always_inline]] const char* closingQuote(const char* p, const char* end, bool key, bool& escaped) {
    const char* quote = scanString(p, end, escaped);
    if (quote == end) beginPartialString(p, end, key, escaped);
    return quote;
  }

  // From inside a string's contents: the closing quote, or end when the piece ends inside the string
  // (the escape state is kept), or null after a syntax error. Escapes are checked, not decoded.
  [[gnu::always_inline]] const char* scanString(const char* s, const char* end, bool& escaped) {
    for (;;) {
      s = json::findStringStop(s, end);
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
        if (!json::isHexDigit(s[2]) || !json::isHexDigit(s[3]) || !json::isHexDigit(s[4]) ||
            !json::isHexDigit(s[5]))
          return fail(offset(s), "bad \\u escape");
        s += 6;
      } else {
        if (!json::isSimpleEscape(s[1])) return fail(offset(s), "bad escape");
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
        } else if (json::isSimpleEscape(*s)) {
          escape_ = 0;
        } else {
          return fail(escapeAt_, "bad escape");
        }
      } else {
        if (!json::isHexDigit(*s)) return fail(escapeAt_, "bad \\u escape");
        escape_ = escape_ == 5 ? 0 : escape_ + 1;
      }
    }
    return s;
  }

  void beginPartialString(const char* p, const char* end, bool key, bool escaped) {
    partial_ = Partial::string;
    stringIsKey_ = key;
    escaped_ = escaped;
    tokenStart_ = offset(p);
    stringPart(p, end);
  }

  void stringPart(const char* p, const char* end) {
    const std::string_view raw(p, static_cast<std::size_t>(end - p));
    if (stringIsKey_) {
      handler_.keyPart(raw);
    } else {
      handler_.stringPart(raw);
    }
  }

  const char* resumeString(Cursor& c, const char* p, const char* end) {
    const char* s = p;
    if (escape_ != 0) s = continueEscape(s, end);
    const char* quote = s == nullptr || s == end ? s : scanString(s, end, escaped_);
    if (quote == nullptr) return nullptr;
    if (quote == end) {
      stringPart(p, end);
      return end;
    }
    partial_ = Partial::none;
    const std::string_view raw(p, static_cast<std::size_t>(quote - p));
    if (stringIsKey_) {
      handler_.key(raw, escaped_);
      c.expect = Expect::colon;
    } else {
      handler_.string(raw, escaped_, tokenStart_ - 1);
      valueDone(c);
    }
    return quote + 1;
  }

  // ---- numbers

  // The number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  [[gnu::always_inline]] const char* startNumber(Cursor& c, const char* p, const char* end) {
    const char* s = p;
    if (*s == '-') ++s;
    if (s == end) return startPartialNumber(p, end);
    if (*s == '0') {
      ++s;
    } else if (json::isDigit(*s)) {
      do ++s;
      while (s != end && json::isDigit(*s));
    } else {
      return fail(offset(s), s == p ? "value expected" : "digit expected after '-'");
    }
    bool integral = true;
    if (s != end && *s == '.') {
      integral = false;
      ++s;
      if (s != end && !json::isDigit(*s)) return fail(offset(s), "digit expected after '.'");
      while (s != end && json::isDigit(*s)) ++s;
    }
    if (s != end && (*s == 'e' || *s == 'E')) {
      integral = false;
      ++s;
      if (s != end && (*s == '+' || *s == '-')) ++s;
      if (s != end && !json::isDigit(*s)) return fail(offset(s), "digit expected in exponent");
      while (s != end && json::isDigit(*s)) ++s;
    }
    // Only a byte after the number ends it; the next piece may still extend it.
    if (s == end) return startPartialNumber(p, end);
    handler_.number(std::string_view(p, static_cast<std::size_t>(s - p)), integral, offset(p));
    valueDone(c);
    return s;
  }

  const char* startPartialNumber(const char* p, const char* end) {
    partial_ = Partial::number;
    numberPart_ = NumberPart::start;
    tokenStart_ = offset(p);
    continueNumber(p, end);
    handler_.numberPart(std::string_view(p, static_cast<std::size_t>(end - p)));
    return end;
  }

  // The number grammar one byte at a time: the end of the number, or end while it may go on, or null
  // after a syntax error.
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
          } else if (json::isDigit(ch)) {
            part = NumberPart::integer;
          } else {
            return fail(offset(s), "digit expected after '-'");
          }
          continue;
        case NumberPart::dot:
          if (!json::isDigit(ch)) return fail(offset(s), "digit expected after '.'");
          part = NumberPart::fraction;
          continue;
        case NumberPart::exponentMark:
          if (ch == '+' || ch == '-') {
            part = NumberPart::exponentSign;
            continue;
          }
          [[fallthrough]];
        case NumberPart::exponentSign:
          if (!json::isDigit(ch)) return fail(offset(s), "digit expected in exponent");
          part = NumberPart::exponent;
          continue;
        case NumberPart::integer:
          if (json::isDigit(ch)) continue;
          [[fallthrough]];
        case NumberPart::zero:
          if (ch == '.') {
            part = NumberPart::dot;
            continue;
          }
          [[fallthrough]];
        case NumberPart::fraction:
          if (part == NumberPart::fraction && json::isDigit(ch)) continue;
          if (ch == 'e' || ch == 'E') {
            part = NumberPart::exponentMark;
            continue;
          }
          break;
        case NumberPart::exponent:
          if (json::isDigit(ch)) continue;
          break;
      }
      break;  // the byte is not the number's
    }
    numberPart_ = part;
    return s;
  }

  const char* resumeNumber(Cursor& c, const char* p, const char* end) {
    const char* s = continueNumber(p, end);
    if (s == nullptr) return nullptr;
    const std::string_view text(p, static_cast<std::size_t>(s - p));
    if (s == end) {
      handler_.numberPart(text);
      return end;
    }
    endPartialNumber(c, text);
    return s;
  }

  void endPartialNumber(Cursor& c, std::string_view rest) {
    partial_ = Partial::none;
    handler_.number(rest, numberPart_ == NumberPart::zero || numberPart_ == NumberPart::integer, tokenStart_);
    valueDone(c);
  }

  // ---- literals

  [[gnu::always_inline]] const char* startLiteral(Cursor& c, const char* p, const char* end,
                                                  JsonLiteral which) {
    const std::string_view word = json::spelling(which);
    const auto available = static_cast<std::size_t>(end - p);
    if (available >= word.size()) {
      if (std::memcmp(p, word.data(), word.size()) != 0) return fail(offset(p), "bad literal");
      handler_.literal(which, offset(p));
      valueDone(c);
      return p + word.size();
    }
    if (std::memcmp(p, word.data(), available) != 0) return fail(offset(p), "bad literal");
    partial_ = Partial::literal;
    literal_ = which;
    literalMatched_ = available;
    tokenStart_ = offset(p);
    return end;
  }

  const char* resumeLiteral(Cursor& c, const char* p, const char* end) {
    const std::string_view word = json::spelling(literal_);
    const std::size_t n = std::min<std::size_t>(word.size() - literalMatched_, end - p);
    if (std::memcmp(p, word.data() + literalMatched_, n) != 0) return fail(tokenStart_, "bad literal");
    literalMatched_ += n;
    if (literalMatched_ < word.size()) return end;
    partial_ = Partial::none;
    handler_.literal(literal_, tokenStart_);
    valueDone(c);
    return p + n;
  }

  // ---- pieces and the end

  // Goes on with the token the last piece ended inside.
  const char* resume(Cursor& c, const char* p, const char* end) {
    switch (partial_) {
      case Partial::string:
        return resumeString(c, p, end);
      case Partial::number:
        return resumeNumber(c, p, end);
      case Partial::literal:
        return resumeLiteral(c, p, end);
      case Partial::none:
        break;
    }
    return p;
  }

  void endOfText() {
    const std::size_t at = base_;
    Cursor& c = cursor_;
    switch (partial_) {
      case Partial::string:
        // A \u escape the text cuts short is a bad escape at its backslash; any other string is
        // unterminated from its start.
        fail(escape_ >= 2 ? escapeAt_ : tokenStart_, escape_ >= 2 ? "bad \\u escape" : "unterminated string");
        return;
      case Partial::literal:
        fail(tokenStart_, "bad literal");
        return;
      case Partial::number:
        if (const char* missing = json::missingInNumber(numberPart_)) {
          fail(at, missing);
          return;
        }
        endPartialNumber(c, {});
        break;
      case Partial::none:
        break;
    }
    if (const char* missing = missingAtEnd(c)) fail(at, missing);
  }

  // What a text that ends between tokens lacks; null when it may end here. Of a container the handler
  // skips, only that it is open is told.
  const char* missingAtEnd(const Cursor& c) const {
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
    if (!handler_.readsInnermost()) return "unterminated array or object";
    return c.inObject ? "',' or '}' expected" : "',' or ']' expected";
  }

  std::size_t offset(const char* p) const { return base_ + static_cast<std::size_t>(p - begin_); }

  [[gnu::cold]] const char* fail(std::size_t at, const char* what) {
    failed_ = true;
    message_ = "syntax error at byte " + std::to_string(at) + ": " + what;
    return nullptr;
  }

  Handler handler_;
  bool failed_ = false;

  // Where the current piece starts in the text.
  const char* begin_ = nullptr;
  std::size_t base_ = 0;

  Cursor cursor_;
  // Bit set: an object at that depth. The scanner stays small, so a decoder that holds it stays within
  // the allocator's quick reuse.
  std::uint64_t shallowContainers_ = 0;
  std::vector<std::uint64_t> deepContainers_;

  // The token the last piece ended inside.
  Partial partial_ = Partial::none;
  std::size_t tokenStart_ = 0;  // where it starts (a string: its contents)
  bool stringIsKey_ = false;
  bool escaped_ = false;  // the string has an escape
  int escape_ = 0;
  std::size_t escapeAt_ = 0;
  NumberPart numberPart_ = NumberPart::start;
  JsonLiteral literal_ = JsonLiteral::null;
  std::size_t literalMatched_ = 0;

  std::string message_;
};

}  // namespace quenlor::listing
