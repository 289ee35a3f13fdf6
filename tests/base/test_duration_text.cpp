// Durations as operators write them on the command line, read and written back.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/duration_text.hpp"

namespace {

using std::chrono::nanoseconds;

TEST(DurationText, Parses) {
  struct Case {
    std::string text;
    // The exact count, negative after a leading minus; nullopt where the text must be refused.
    std::optional<long long> nanos;
  };
  // The long case adds up as 3600 + 120 + 3 = 3723 seconds, followed by 004'005'006 nanoseconds.
  // The largest value is that of a signed 64-bit count, 2^63 - 1.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"10s", 10'000'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"3\xc2\xb5s", 3000},  // micro sign
      {"3\xce\xbcs", 3000},  // Greek mu
      {"-1.5s", -1'500'000'000},
      {"0.000000001s", 1},
      {"0.0000000009s", 0},  // below a nanosecond: dropped
      {"2562047h47m16.854775807s", 9'223'372'036'854'775'807},
      {"", std::nullopt},
      {"10", std::nullopt},  // a unit is required
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1S", std::nullopt},
      {"1s ", std::nullopt},
      {" 1s", std::nullopt},
      {"1s-2s", std::nullopt},
      {"--1s", std::nullopt},
      {"2562047h47m16.854775808s", std::nullopt},  // one past the largest
      {"99999999999999999999ns", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = quenlor::parseDuration(c.text);
    // An assertion, since the value is dereferenced below: a mismatch ends the test here, and the
    // remaining cases do not run.
    ASSERT_EQ(parsed.has_value(), c.nanos.has_value()) << '[' << c.text << ']';
    if (c.nanos) {
      EXPECT_EQ(parsed->count(), *c.nanos) << "[" << c.text << "]";
    }
  }
}

// Below a second the unit shrinks to fit, so 1500 ns is written in microseconds. From a minute up
// the smaller units stay even when zero, as in 3m0s. For 5430.25 seconds, 3600 go to the hour and
// 1800 to the minutes, which leaves 30.25s.
TEST(DurationText, WritesTheShortestForm) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "0s"},
      {7, "7ns"},
      {1500, "1.5\xc2\xb5s"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {10'000'000'000, "10s"},
      {180'000'000'000, "3m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {5'430'250'000'000, "1h30m30.25s"},
      {-1'000'000, "-1ms"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(quenlor::durationText(nanoseconds{nanos}), text);
    // What is written reads back as the same duration.
    EXPECT_EQ(quenlor::parseDuration(text), nanoseconds{nanos}) << text;
  }
}

}  // namespace
