#pragma once
// A sample's value and timestamp as the text format writes them. A value is a float in Go's decimal
// syntax ("2", "-0.5", "1e3", ".5", "5."), or NaN, +Inf, -Inf: "NaN", and "Inf" or "Infinity" with or
// without a sign, in any letter case, as Go's ParseFloat takes them. Hexadecimal floats, which Go
// also takes but no exporter writes, are not taken.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlor::exposition {

// Whether `text` is a value. A finite value beyond a double's range is not: Go's parser refuses it
// as out of range, so the collector would refuse the body.
bool isSampleValue(std::string_view text);

// A value as a count: a non-negative integer that fits 64 bits, in any float spelling ("2", "2.0",
// "2e0", "20e-1", "-0"); none for a fraction, a negative number, NaN, an infinity, a larger number
// or a text that is no value. Exact: no rounding through a double.
std::optional<std::int64_t> countOf(std::string_view text);

// Whether `text` is a timestamp: milliseconds as a signed 64-bit integer ("+" allowed).
bool isTimestamp(std::string_view text);

}  // namespace quenlor::exposition
