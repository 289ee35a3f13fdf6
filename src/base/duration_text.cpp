/*
 * Turns duration text into 64-bit nanoseconds and back. Parsing takes an optional sign, then
 * number and unit pairs until the text is used up, and adds each pair to an unsigned total checked
 * against the signed maximum, so the sign is put on last. Formatting picks a single unit below one
 * second, and hours, minutes and seconds from there on. Both directions use the same nanosecond
 * constants.
 */
#include "base/duration_text.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace quenlor {

namespace {

using Nanos = std::uint64_t;

constexpr Nanos microsecond = 1000;
constexpr Nanos millisecond = 1000 * microsecond;
constexpr Nanos second = 1000 * millisecond;
constexpr Nanos minute = 60 * second;
constexpr Nanos hour = 60 * minute;

// Longest spellings first, so "ms" is not read as "m" followed by "s".
constexpr std::array<std::pair<std::string_view, Nanos>, 8> units{{
    {"ns", 1},
    {"us", microsecond},
    {"\xc2\xb5s", microsecond},  // µs, the micro sign
    {"\xce\xbcs", microsecond},  // μs, the Greek letter
    {"ms", millisecond},
    {"s", second},
    {"m", minute},
    {"h", hour},
}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already off, so "-0" and "+0" count as zero too; a lone sign leaves nothing and is
  // refused below.
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return std::nullopt;

  constexpr Nanos limit = static_cast<Nanos>(std::numeric_limits<std::int64_t>::max());
  Nanos total = 0;
  while (!text.empty()) {
    // A number: digits, optionally a point and more digits; at least one digit in all.
    Nanos whole = 0;
    bool overflow = false;
    std::size_t at = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
      // Tested before the multiplication: up to this bound ten times `whole` plus 9 still fits.
      // The flag stays set, so what `whole` wraps to afterwards is not used.
      if (whole > (limit - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<Nanos>(text[at] - '0');
    }
    std::size_t digits = at;
    Nanos fraction = 0;  // the fraction's digits as an integer, over `scale`
    Nanos scale = 1;
    if (at < text.size() && text[at] == '.') {
      ++at;
      for (; at < text.size() && isDigit(text[at]); ++at, ++digits) {
        // Digits beyond nanosecond precision of an hour change nothing.
        if (scale > limit / 10) continue;
        fraction = fraction * 10 + static_cast<Nanos>(text[at] - '0');
        scale *= 10;
      }
    }
    if (digits == 0 || overflow) return std::nullopt;
    text.remove_prefix(at);

    // The longest match wins: "ms" fits both "ms" and "m", and taking "m" would leave an "s"
    // without a number.
    const std::pair<std::string_view, Nanos>* unit = nullptr;
    for (const auto& candidate : units) {
      if (text.starts_with(candidate.first) &&
          (unit == nullptr || candidate.first.size() > unit->first.size()))
        unit = &candidate;
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->first.size());

    if (whole > limit / unit->second) return std::nullopt;
    Nanos value = whole * unit->second;
    // The fraction's share, computed without overflow: scale is at most 10^18.
    const long double share = static_cast<long double>(fraction) * static_cast<long double>(unit->second) /
                              static_cast<long double>(scale);
    value += static_cast<Nanos>(share);
    // `value` is checked first, so that `limit - value` cannot wrap. "1.5h" gives one hour plus
    // 5/10 of 3600000000000 ns, 5400000000000 in all.
    if (value > limit || total > limit - value) return std::nullopt;
    total += value;
  }
  const auto signedTotal = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds{negative ? -signedTotal : signedTotal};
}

namespace {

// "1.5" from 1500 over 1000: the whole part, then the fraction without trailing zeros.
std::string decimal(Nanos value, Nanos unit) {
  std::string text = std::to_string(value / unit);
  Nanos rest = value % unit;
  if (rest == 0) return text;
  std::string fraction;
  // One digit per place, so inner zeros stay: 1005 over 1000 gives "005", hence "1.005". `unit`
  // must be a power of ten.
  for (Nanos place = unit / 10; place > 0; place /= 10) {
    fraction += static_cast<char>('0' + rest / place);
    rest %= place;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  std::string sign = count < 0 ? "-" : "";
  // Negated as unsigned, because the most negative count has no positive counterpart in 64 signed
  // bits.
  const Nanos value = count < 0 ? Nanos(0) - static_cast<Nanos>(count) : static_cast<Nanos>(count);
  if (value == 0) return "0s";
  if (value < microsecond) return sign + std::to_string(value) + "ns";
  if (value < millisecond) return sign + decimal(value, microsecond) + "\xc2\xb5s";
  if (value < second) return sign + decimal(value, millisecond) + "ms";
  std::string text = sign;
  if (value >= hour) text += std::to_string(value / hour) + "h";
  // Minutes follow hours even at zero: 3600 s reads "1h0m0s", 90 s "1m30s".
  if (value >= minute) text += std::to_string(value % hour / minute) + "m";
  return text + decimal(value % minute, second) + "s";
}

}  // namespace quenlor
