/*
 * Converts between Time and RFC 3339 text with integer calendar arithmetic; only Now consults the
 * C library's time zone, and only for the local offset. daysFromCivil and civilFromDays map
 * proleptic Gregorian dates to day counts and back. FormatRFC3339 shifts the instant by its
 * offset, then splits it into a date and a time of day. ParseRFC3339 checks each field before
 * combining them and subtracting the offset. Add works in 128-bit nanoseconds and clamps the
 * result to the four-digit-year range the text form can show.
 */
#include "util/time.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

#include "util/text.hpp"

namespace orvane::util {

namespace {

// These are the clamp bounds for Add, and they keep the formatted year at four digits.
constexpr std::int64_t kMinSec = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxSec = 253402300799;  // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the end of a year. For example,
  // 2024-02-29 becomes day 365 (doy 337+29-1) of year 2023.
  y -= m <= 2;
  // Floor division for negative years: years -400 to -1 fall in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 traces to era 4 and doe 135080, which gives 584388+135080 = 719468, so the result
  // is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  // The same floor adjustment as in daysFromCivil, applied to day counts before 0000-03-01.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following civil year, because the internal year starts in
  // March.
  return {y + (m <= 2), m, d};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // With plain truncation, floorDiv(-1, 86400) would be 0; adjusting it to -1 makes
  // 1969-12-31T23:59:59Z get secOfDay 86399 instead of -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 1900 is not a leap year, but 2000 is.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.sec = ts.tv_sec;
  t.nsec = static_cast<std::int32_t>(ts.tv_nsec);
  tm local{};
  const time_t now = ts.tv_sec;
  // The offset is taken from tm_gmtoff, and it is 0 when localtime_r fails.
  t.offset = localtime_r(&now, &local) != nullptr ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
  return t;
}

Time Time::Add(Duration d) const {
  using i128 = __int128;
  constexpr i128 kBillion = 1'000'000'000;
  // __int128 is needed because sec times one billion exceeds int64 near the bounds: 253402300799e9
  // is about 2.5e20.
  i128 total = i128(sec) * kBillion + nsec + d.count();
  const i128 lo = i128(kMinSec) * kBillion;
  const i128 hi = i128(kMaxSec) * kBillion + (kBillion - 1);
  if (total < lo) total = lo;
  if (total > hi) total = hi;
  Time t = *this;
  i128 s = total / kBillion, ns = total % kBillion;
  // Division truncates toward zero. A total of -1 ns gives s = 0 and ns = -1, which is then
  // adjusted to s = -1 and ns = 999999999.
  if (ns < 0) {
    ns += kBillion;
    --s;
  }
  t.sec = static_cast<std::int64_t>(s);
  t.nsec = static_cast<std::int32_t>(ns);
  return t;
}

std::string FormatRFC3339(const Time& t) {
  // The date and time of day are the local wall clock: sec 0 with offset 3600 prints
  // 1970-01-01T01:00:00+01:00.
  const std::int64_t local = t.sec + t.offset;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secOfDay = local - days * 86400;
  const Civil c = civilFromDays(days);

  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year),
                        c.month, c.day, static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));

  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(t.nsec));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    const int off = t.offset < 0 ? -t.offset : t.offset;
    // An offset of -19800 gives "-05:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

tl::expected<Time, std::string> ParseRFC3339(std::string_view text) {
  const auto bad = [&] { return tl::unexpected("invalid RFC 3339 time " + Quote(text)); };
  std::size_t pos = 0;
  // Reads exactly `count` decimal digits; no sign or space is accepted.
  auto digits = [&](std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += count;
    return true;
  };
  auto expect = [&](char a, char b = '\0') {
    // `b` is an optional second accepted character, used for the case alternatives such as
    // 'T'/'t'.
    if (pos >= text.size() || (text[pos] != a && (b == '\0' || text[pos] != b))) return false;
    ++pos;
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T', 't') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return bad();
  }
  // The day is checked against the real length of the month in the parsed year: 2023-02-29 fails
  // and 2024-02-29 passes. A leap second (60) is rejected.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }

  std::int32_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    // The first fractional digit is worth 1e8 ns, so ".5" gives 500000000.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below one nanosecond and dropped.
      if (count < 9) {
        nsec += static_cast<std::int32_t>((text[pos] - '0') * scale);
        scale /= 10;
      }
      ++count;
      ++pos;
    }
    // A dot followed by no digits is rejected.
    if (count == 0) return bad();
  }

  std::int32_t offset = 0;
  if (expect('Z', 'z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    ++pos;
    int oh, om;
    // Example: "+05:30" gives 19800 and "-00:00" gives 0.
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  Time t;
  // The offset is subtracted to reach UTC: 10:15:30+01:00 is stored as the seconds of 09:15:30Z.
  t.sec = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
          hour * 3600 + minute * 60 + second - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

}  // namespace orvane::util
