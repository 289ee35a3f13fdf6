/*
 * Checks three text classifiers against tables of spellings. Each row of the first table goes
 * through both isSampleValue and countOf, so a text's standing as a value and its exact whole
 * count are checked together. Timestamps are checked apart, in two loops, because they accept a
 * narrower syntax. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exposition/sample_value.hpp"

namespace quenlor::exposition {
namespace {

struct ValueCase {
  std::string text;
  bool value;                         // isSampleValue
  // Empty both for a value that is no whole count and for a text that is no value; zero is a real
  // count, so "-0" expects 0, not empty.
  std::optional<std::int64_t> count;  // countOf
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueCase. The quotes keep the empty text visible in a failure message.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ValueTable : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueTable, ValueAndCount) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(isSampleValue(c.text), c.value);
  // Compares the optionals whole, so a count returned where none is expected fails too.
  EXPECT_EQ(countOf(c.text), c.count);
}

// The count must come from the digits, not from a double: 9223372036854775807 and
// 9223372036854775808 both round to 2^63, yet only the first fits std::int64_t. Likewise 1e-400
// underflows to zero as a double but is no count. The exponent is applied before judging
// wholeness: 20e-1 is 2, while 25e-1 is 2.5.
INSTANTIATE_TEST_SUITE_P(Spellings, ValueTable,
                         testing::Values(
                             // Counts in every float spelling.
                             ValueCase{"2", true, 2}, ValueCase{"2.0", true, 2}, ValueCase{"2e0", true, 2},
                             ValueCase{"2.", true, 2}, ValueCase{"+2", true, 2}, ValueCase{"20e-1", true, 2},
                             ValueCase{"0.02E2", true, 2}, ValueCase{"002.000", true, 2},
                             ValueCase{"0", true, 0}, ValueCase{"-0", true, 0}, ValueCase{"-0.0e5", true, 0},
                             ValueCase{".0", true, 0}, ValueCase{"1e18", true, 1000000000000000000},
                             ValueCase{"9223372036854775807", true, 9223372036854775807},
                             ValueCase{"9.223372036854775807e18", true, 9223372036854775807},
                             // Values that are no count.
                             ValueCase{"9223372036854775808", true, std::nullopt},
                             ValueCase{"1e19", true, std::nullopt}, ValueCase{"2.5", true, std::nullopt},
                             ValueCase{"25e-1", true, std::nullopt}, ValueCase{"-1", true, std::nullopt},
                             ValueCase{"0.5", true, std::nullopt}, ValueCase{"1e-400", true, std::nullopt},
                             ValueCase{"NaN", true, std::nullopt}, ValueCase{"nan", true, std::nullopt},
                             ValueCase{"+Inf", true, std::nullopt}, ValueCase{"-Inf", true, std::nullopt},
                             ValueCase{"Inf", true, std::nullopt}, ValueCase{"-infinity", true, std::nullopt},
                             ValueCase{"1.7976931348623157e308", true, std::nullopt},
                             ValueCase{"1.7976931348623158e308", true, std::nullopt},
                             // Texts that are no value: Go refuses them, or no exporter writes them.
                             ValueCase{"", false, std::nullopt}, ValueCase{".", false, std::nullopt},
                             ValueCase{"+", false, std::nullopt}, ValueCase{"1e", false, std::nullopt},
                             ValueCase{"1e+", false, std::nullopt}, ValueCase{"e1", false, std::nullopt},
                             ValueCase{"1.2.3", false, std::nullopt}, ValueCase{"+NaN", false, std::nullopt},
                             ValueCase{"Infinit", false, std::nullopt},
                             ValueCase{"0x10", false, std::nullopt}, ValueCase{"1_000", false, std::nullopt},
                             ValueCase{"1,5", false, std::nullopt}, ValueCase{"--1", false, std::nullopt},
                             ValueCase{"1e309", false, std::nullopt},
                             ValueCase{"1.7976931348623159e308", false, std::nullopt},
                             ValueCase{"1e99999999999999999999", false, std::nullopt}));

TEST(Timestamp, SignedMillisecondsOnly) {
  for (const char* text : {"0", "1700000000000", "-5", "+5", "9223372036854775807", "-9223372036854775808"})
    EXPECT_TRUE(isTimestamp(text)) << text;
  // 1.5, 1e3 and NaN are refused here though such forms pass as sample values. The number ending
  // in 808 is one past the largest accepted above, and "5 " shows that the whole text must match.
  for (const char* text : {"", "+", "-", "++5", "1.5", "1e3", "9223372036854775808", "NaN", "5 "})
    EXPECT_FALSE(isTimestamp(text)) << text;
}

}  // namespace
}  // namespace quenlor::exposition
