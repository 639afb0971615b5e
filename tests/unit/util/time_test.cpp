/*
 * Tests Time's RFC 3339 formatting and parsing, their round trip, Add, ordering, and Now under a
 * pinned time zone. As the at helper sets it, a Time holds seconds since the Unix epoch,
 * nanoseconds, and a zone offset in seconds east of UTC.
 */
#include "util/time.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

using namespace std::chrono_literals;

Time at(std::int64_t sec, std::int32_t nsec, std::int32_t offset) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

TEST(FormatRFC3339, Forms) {
  const struct {
    Time t;
    const char* text;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {at(0, 0, 0), "1970-01-01T00:00:00Z"},
      {at(1740824130, 123456789, 3600), "2025-03-01T11:15:30.123456789+01:00"},
      {at(1740824130, 120000000, 0), "2025-03-01T10:15:30.12Z"},
      {at(1740824130, 1, -5 * 3600 - 30 * 60), "2025-03-01T04:45:30.000000001-05:30"},
      {at(951782400, 0, 0), "2000-02-29T00:00:00Z"},
      {at(-1, 500000000, 0), "1969-12-31T23:59:59.5Z"},
      {at(1738332309, 0, 19800), "2025-01-31T19:35:09+05:30"},
  };
  for (const auto& c : cases) {
    // The zero Time prints as year 1, and -1 s plus 0.5 s is half a second before the epoch.
    // Trailing fraction zeros are trimmed, so 120000000 ns prints as .12.
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
  }
}

TEST(ParseRFC3339, ReadsBackWhatIsWritten) {
  const char* texts[] = {
      "0001-01-01T00:00:00Z",           "1970-01-01T00:00:00Z",          "2025-03-01T11:15:30.123456789+01:00",
      "2025-03-01T10:15:30.12Z",        "2025-03-01T04:45:30.000000001-05:30", "2024-02-29T23:59:59+14:00",
      "1969-12-31T23:59:59.5Z",
  };
  for (const char* text : texts) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << t.error();
    // The text must print back exactly, so the parsed value keeps the written offset.
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero->IsZero());
  // The same instant in two zones compares equal.
  EXPECT_EQ(*ParseRFC3339("2025-03-01T11:15:30+01:00"), *ParseRFC3339("2025-03-01T10:15:30Z"));
  // Lower-case separators and fractions past nine digits are read too.
  auto loose = ParseRFC3339("2025-03-01t10:15:30.1234567891z");
  ASSERT_TRUE(loose.has_value());
  // Lower-case t and z and a tenth fraction digit are accepted on input, but output is canonical.
  EXPECT_EQ(FormatRFC3339(*loose), "2025-03-01T10:15:30.123456789Z");
}

TEST(ParseRFC3339, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "2025-03-01",
      "2025-03-01T10:15:30",            // no zone
      "2025-03-01 10:15:30Z",
      "2025-13-01T10:15:30Z",
      "2025-02-29T10:15:30Z",           // not a leap year
      "2025-03-01T24:00:00Z",
      "2025-03-01T10:60:00Z",
      "2025-03-01T10:15:60Z",
      "2025-03-01T10:15:30.Z",
      "2025-03-01T10:15:30+0100",
      "2025-03-01T10:15:30+01:00x",
      "25-03-01T10:15:30Z",
      "2025-3-01T10:15:30Z",
  };
  for (const char* text : bad) {
    auto t = ParseRFC3339(text);
    EXPECT_FALSE(t.has_value()) << text;
    if (!t) {
      // Each error message must quote the rejected text.
      EXPECT_NE(t.error().find(std::string("\"") + text + "\""), std::string::npos) << t.error();
    }
  }
}

TEST(Time, AddMovesAndSaturates) {
  const Time t = at(1740824130, 900000000, 3600);
  const Time later = t.Add(200ms);
  // 900 ms plus 200 ms carries one second into sec, leaving nsec at 100000000. Subtracting 1.95 s
  // borrows, so sec drops by 2 and nsec becomes 950000000.
  EXPECT_EQ(later.sec, 1740824131);
  EXPECT_EQ(later.nsec, 100000000);
  EXPECT_EQ(later.offset, 3600);
  const Time earlier = t.Add(-1s - 950ms);
  EXPECT_EQ(earlier.sec, 1740824128);
  EXPECT_EQ(earlier.nsec, 950000000);
  // Stepping below the zero Time clamps to zero.
  EXPECT_TRUE(Time{}.Add(-1h).IsZero());
  EXPECT_LT(t, later);
  EXPECT_GT(t, earlier);
}

TEST(Time, NowCarriesTheLocalOffset) {
  // Pin the zone so the offset is known; restore the environment afterwards.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  const Time now = Time::Now();
  // TZ is restored before any check. POSIX TZ signs are inverted, so -5:30 means 5:30 east of UTC.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  EXPECT_EQ(now.offset, 5 * 3600 + 30 * 60);
  EXPECT_NE(FormatRFC3339(now).find("+05:30"), std::string::npos);
  const auto sys = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_NEAR(static_cast<double>(now.sec), static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(sys).count()), 5);
}

}  // namespace
}  // namespace orvane::util
