// Count parsing and sum formatting.
#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>

#include "binning/count_parse.h"
#include "binning/int_format.h"
#include "support/reference.h"

namespace colbin {
namespace {

using testing::referenceParseCount;

// Checks text-to-count parsing and count-to-text formatting, each in two ways: against a table of
// hand-written expectations, and against a second implementation on many random inputs. The
// parsing table is run through the reference parser as well as the real one, so the random
// comparison rests on a reference held to the same rules. The formatting tests share one helper
// that turns a value into a string and use the standard library's conversion as their reference.
struct ParseCase {
  std::string field;
  std::int64_t value;
};

// A number past either bound is expected to clamp to that bound, not to wrap around or count as 0.
const std::int64_t kMax = INT64_MAX;
const std::int64_t kMin = INT64_MIN;

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase; failing cases then print as field and value.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << "\"" << c.field << "\" -> " << c.value; }

class ParseCountTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCountTable, FollowsTheRules) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parseCount(c.field), c.value) << "field \"" << c.field << "\"";
  EXPECT_EQ(referenceParseCount(c.field), c.value) << "reference, field \"" << c.field << "\"";
}

// Leading zeros don't count towards overflow: thirty zeros and "1x" give 0, though the digits
// outnumber the 20 of 2^64. With a trailing "x", 18446744073709551615 gives 0, but one more gives
// kMax.
INSTANTIATE_TEST_SUITE_P(
    Fields, ParseCountTable,
    ::testing::Values(
        // Plain numbers, signs and leading zeros.
        ParseCase{"0", 0}, ParseCase{"7", 7}, ParseCase{"42", 42}, ParseCase{"+42", 42}, ParseCase{"-42", -42},
        ParseCase{"007", 7}, ParseCase{"-0", 0}, ParseCase{"+000", 0}, ParseCase{std::string(29, '0') + "42", 42},
        // Any other form counts as 0.
        ParseCase{"", 0}, ParseCase{"+", 0}, ParseCase{"-", 0}, ParseCase{"+-1", 0}, ParseCase{"--1", 0},
        ParseCase{" 1", 0}, ParseCase{"1 ", 0}, ParseCase{"1.0", 0}, ParseCase{"1.5", 0}, ParseCase{"1e3", 0},
        ParseCase{"1_000", 0}, ParseCase{"1,000", 0}, ParseCase{"0x10", 0}, ParseCase{"NaN", 0},
        ParseCase{"\xEF\xBC\x91", 0},                   // full-width digit one
        ParseCase{"1\r", 0}, ParseCase{"\xD9\xA3", 0},  // a carriage return; an Arabic-Indic digit
        // The signed 64-bit bounds.
        ParseCase{"9223372036854775807", kMax}, ParseCase{"9223372036854775808", kMax},
        ParseCase{"-9223372036854775808", kMin}, ParseCase{"-9223372036854775809", kMin},
        ParseCase{"18446744073709551615", kMax}, ParseCase{"-18446744073709551615", kMin},
        ParseCase{"18446744073709551616", kMax}, ParseCase{"-18446744073709551616", kMin},
        ParseCase{"000000000000000000009223372036854775807", kMax},
        // The prefix rule: digits beyond 2^64 - 1 before a non-digit win.
        ParseCase{std::string(20, '9') + "x", kMax}, ParseCase{"-" + std::string(20, '9') + "x", kMin},
        ParseCase{"+" + std::string(20, '9') + "1.5", kMax}, ParseCase{"18446744073709551616x", kMax},
        ParseCase{"18446744073709551615x", 0}, ParseCase{"9223372036854775808x", 0}, ParseCase{"123x", 0},
        ParseCase{std::string(30, '0') + "1x", 0}));

// Random fields of up to 30 bytes, mostly digits with signs and a few other
// bytes, against the reference.
TEST(ParseCount, AgreesWithReferenceOnRandomFields) {
  // The fixed seed repeats the same fields on each run, so a mismatch can be reproduced.
  std::mt19937_64 gen(20261214);
  const std::string others = "+- .eE_x\t\r\xEF";
  for (int i = 0; i < 300000; ++i) {
    const auto len = static_cast<int>(gen() % 31);
    std::string field;
    for (int j = 0; j < len; ++j) {
      const auto pick = gen() % 100;
      if (pick < 85) {
        field += static_cast<char>('0' + gen() % 10);
      } else if (pick < 92 && j == 0) {
        // Past the first byte, picks 85 to 91 fall through to the '9' branch, which lengthens
        // digit runs and helps reach the overflow rules.
        field += (gen() % 2) ? '-' : '+';
      } else if (pick < 95) {
        field += '9';
      } else {
        field += others[gen() % others.size()];
      }
    }
    ASSERT_EQ(parseCount(field), referenceParseCount(field)) << "field \"" << field << "\"";
  }
}

std::string formatted(std::int64_t v) {
  // Nothing here relies on a terminating NUL: the result of formatInt64 marks where the text ends.
  char buf[kMaxInt64Chars];
  return std::string(buf, formatInt64(v, buf));
}

TEST(FormatInt64, WritesPlainDecimal) {
  // kMin needs its own case because its magnitude doesn't fit in a signed 64-bit integer, so plain
  // negation would overflow.
  const std::pair<std::int64_t, const char*> cases[] = {{0, "0"},
                                                        {5, "5"},
                                                        {10, "10"},
                                                        {99, "99"},
                                                        {100, "100"},
                                                        {-1, "-1"},
                                                        {-10, "-10"},
                                                        {1234567, "1234567"},
                                                        {kMax, "9223372036854775807"},
                                                        {kMin, "-9223372036854775808"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(formatted(value), text);
}

TEST(FormatInt64, AgreesWithToCharsAcrossMagnitudes) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 200000; ++i) {
    // Spread the values over every length from 1 to 20 characters.
    const std::int64_t v = static_cast<std::int64_t>(gen()) >> (gen() % 64);
    // The longest value takes 20 characters, sign included, so to_chars cannot run out of room.
    char expected[32];
    const auto end = std::to_chars(expected, expected + sizeof expected, v).ptr;
    ASSERT_EQ(formatted(v), std::string(expected, end));
  }
}

}  // namespace
}  // namespace colbin
