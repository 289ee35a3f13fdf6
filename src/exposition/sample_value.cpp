#include "exposition/sample_value.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "base/ascii_case.hpp"

namespace quenlor::exposition {

namespace {

// A decimal number cut into its parts: [+-] whole [. fraction] [e|E [+-] exponent].
struct Decimal {
  bool negative = false;
  std::string_view whole;
  std::string_view fraction;
  std::int64_t exponent = 0;  // held within +-exponentCap, far beyond any double or count
};

constexpr std::int64_t exponentCap = 1'000'000;

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view digitsAt(std::string_view text, std::size_t& at) {
  const std::size_t from = at;
  while (at < text.size() && isDigit(text[at])) ++at;
  return text.substr(from, at - from);
}

std::optional<Decimal> splitDecimal(std::string_view text) {
  Decimal number;
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) number.negative = text[at++] == '-';
  number.whole = digitsAt(text, at);
  if (at < text.size() && text[at] == '.') number.fraction = digitsAt(text, ++at);
  if (number.whole.empty() && number.fraction.empty()) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negativeExponent = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negativeExponent = text[at++] == '-';
    const std::string_view digits = digitsAt(text, at);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) number.exponent = std::min(number.exponent * 10 + (c - '0'), exponentCap);
    if (negativeExponent) number.exponent = -number.exponent;
  }
  if (at != text.size()) return std::nullopt;
  return number;
}

// NaN, or an infinity with or without its sign.
bool isSpecialValue(std::string_view text) {
  if (equalsNoCase(text, "nan")) return true;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return equalsNoCase(text, "inf") || equalsNoCase(text, "infinity");
}

// The decimal exponent of the number's leading non-zero digit (1 for "12", -1 for "0.5"); none when
// every digit is zero.
std::optional<std::int64_t> leadingExponent(const Decimal& number) {
  const std::size_t inWhole = number.whole.find_first_not_of('0');
  if (inWhole != std::string_view::npos)
    return static_cast<std::int64_t>(number.whole.size() - inWhole) - 1 + number.exponent;
  const std::size_t inFraction = number.fraction.find_first_not_of('0');
  if (inFraction == std::string_view::npos) return std::nullopt;
  return -static_cast<std::int64_t>(inFraction) - 1 + number.exponent;
}

}  // namespace

bool isSampleValue(std::string_view text) {
  if (isSpecialValue(text)) return true;
  const std::optional<Decimal> number = splitDecimal(text);
  if (!number) return false;
  // The largest double is about 1.8e308: only a number whose leading digit stands at 10^308 needs a
  // closer look. A number too small for a double becomes 0 without error, as in Go.
  const std::optional<std::int64_t> lead = leadingExponent(*number);
  if (!lead || *lead < 308) return true;
  if (*lead > 308) return false;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && stop == text.data() + text.size();
}

std::optional<std::int64_t> countOf(std::string_view text) {
  const std::optional<Decimal> number = splitDecimal(text);
  if (!number) return std::nullopt;
  const std::optional<std::int64_t> lead = leadingExponent(*number);
  if (!lead) return 0;  // zero, whatever its sign
  // INT64_MAX has 19 digits; a number below 1 is no integer.
  if (number->negative || *lead < 0 || *lead > 18) return std::nullopt;
  // The point stands after `point` digits of whole and fraction together; every digit after it
  // must be zero, and those before it, from the leading one on, are the count.
  std::string digits(number->whole);
  digits += number->fraction;
  const std::size_t first = digits.find_first_not_of('0');
  const auto point =
      static_cast<std::size_t>(static_cast<std::int64_t>(number->whole.size()) + number->exponent);
  if (point < digits.size() && digits.find_first_not_of('0', point) != std::string::npos) return std::nullopt;
  std::string integer = digits.substr(first, std::min(point, digits.size()) - first);
  integer.resize(static_cast<std::size_t>(*lead) + 1, '0');
  std::int64_t value = 0;
  const auto [stop, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), value);
  if (ec != std::errc() || stop != integer.data() + integer.size()) return std::nullopt;
  return value;
}

bool isTimestamp(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  std::int64_t value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && stop == text.data() + text.size();
}

}  // namespace quenlor::exposition
