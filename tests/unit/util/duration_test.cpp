/*
 * Checks the duration helpers against fixed tables: FormatDuration's text for nanosecond counts,
 * RoundDuration's rounding to a unit, and ParseDuration's accepted and rejected texts with their
 * exact error messages. The last test joins the two directions, sending every formatted value back
 * through the parser and requiring the same count. It does this first for hand-picked edges, then
 * for 2000 pseudo-random values.
 */
#include "util/duration.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

// The int64 extremes, used to show that formatting, rounding and parsing reach both ends of the
// range without wrapping.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Below one second the unit steps from ns to µs to ms; from one second on, the text uses h, m and
// s, and trailing fraction zeros are dropped. For example, 9'045'500'000'000 ns is 9045.5 s, which
// is 2h (7200 s), 30m (1800 s) and 45.5s. kMax is 9223372036.854775807 s, which gives 2562047h,
// 47m and 16.854775807s. kMin's text ends in 808, a magnitude one past kMax.
TEST(FormatDuration, WrittenForms) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {-850, "-850ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {23'000'000, "23ms"},
      {1'235'000, "1.235ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {5'000'000'000, "5s"},
      {1'500'000'001, "1.500000001s"},
      {-2'000'000'000, "-2s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {9'045'500'000'000, "2h30m45.5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text) << c.ns;
  }
}

// Ties go away from zero on both sides: 23.5 ms rounds to 24 ms and -23.5 ms rounds to -24 ms,
// while -23.499999 ms goes to -23 ms. A unit of zero leaves the value unchanged, and a result that
// would leave the int64 range stays at the extreme.
TEST(RoundDuration, NearestMultipleHalvesAwayFromZero) {
  const struct {
    std::int64_t ns, unit, want;
  } cases[] = {
      {23'456'000, 1'000'000, 23'000'000},
      {23'500'000, 1'000'000, 24'000'000},
      {-23'500'000, 1'000'000, -24'000'000},
      {-23'499'999, 1'000'000, -23'000'000},
      {12'345'678, 1'000, 12'346'000},
      {1'500'400'000, 1'000'000, 1'500'000'000},
      {0, 1'000'000, 0},
      {499, 1'000, 0},
      {500, 1'000, 1'000},
      {7, 0, 7},  // no positive unit: unchanged
      {kMax, 1'000'000, kMax},  // would overflow: saturates
      {kMin, 1'000'000, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundDuration(Duration(c.ns), Duration(c.unit)).count(), c.want) << c.ns << " / " << c.unit;
  }
  // 1.2345678 ms to the microsecond.
  EXPECT_EQ(FormatDuration(RoundDuration(Duration(1'234'568), Duration(1'000))), "1.235ms");
}

// A bare number is accepted only when it is zero, with or without a sign. A leading or trailing
// dot is fine, units may follow one another ("1s500ms"), and us is accepted beside two Unicode
// spellings of micro. Digits finer than a nanosecond are cut, not rounded, so 0.0000000019 s gives
// 1 ns. Both int64 limits parse exactly.
TEST(ParseDuration, AcceptedTexts) {
  const struct {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"300ms", 300'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5us", 1'500},
      {"1.5\u00b5s", 1'500},
      {"1.5\u03bcs", 1'500},
      {"850ns", 850},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1s500ms", 1'500'000'000},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},  // below a nanosecond: dropped
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->count(), c.ns) << c.text;
  }
}

// There are three message forms. "missing unit" covers digits with no unit after them. "unknown
// unit" quotes the unit text as written; case matters, and a leading space becomes part of it.
// "invalid duration" covers everything else, including any value past the int64 range: 2562048h is
// already beyond kMax.
TEST(ParseDuration, RejectedTextsNameTheInput) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"5", "missing unit in duration \"5\""},
      {"-5", "missing unit in duration \"-5\""},
      {"1s5", "missing unit in duration \"1s5\""},
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"5S", "unknown unit \"S\" in duration \"5S\""},
      {"--5s", "invalid duration \"--5s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"5000000h5000000h", "invalid duration \"5000000h5000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error(), c.error);
  }
}

// Every written duration reads back to the value it came from, across all forms.
TEST(ParseDuration, ReadsBackEveryWrittenForm) {
  std::int64_t samples[] = {0, 1, -1, 999, 1'000, 1'001, 123'456, 999'999, 1'000'000, 1'234'567,
                            999'999'999, 1'000'000'000, 59'999'999'999, 60'000'000'000, 3'599'999'999'999,
                            3'600'000'000'000, 86'400'123'456'789, kMax, kMin, kMin + 1};
  for (std::int64_t ns : samples) {
    const std::string text = FormatDuration(Duration(ns));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), ns) << text;
  }
  // A spread of magnitudes with awkward digits.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  // An xorshift step with shifts 13, 7 and 17 from a fixed seed gives the same sequence on every
  // run. Shifting each result right by i % 63 spreads the values over many magnitudes, and the
  // sign alternates with i.
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::int64_t ns = static_cast<std::int64_t>(x >> (i % 63));
    const std::int64_t value = (i % 2 == 0) ? ns : -ns;
    auto back = ParseDuration(FormatDuration(Duration(value)));
    ASSERT_TRUE(back.has_value()) << FormatDuration(Duration(value));
    ASSERT_EQ(back->count(), value) << FormatDuration(Duration(value));
  }
}

}  // namespace
}  // namespace orvane::util
