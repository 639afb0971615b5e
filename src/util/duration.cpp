/*
 * Formats, rounds and parses nanosecond durations. FormatDuration writes into a Backward buffer
 * from its end: the unit suffix first, then the fraction digits, then the whole parts, then the
 * sign. RoundDuration rounds in signed 64-bit arithmetic and clamps at the limits. ParseDuration
 * adds up each number+unit group in 128-bit arithmetic, bounded by 2^63, so
 * "-9223372036854775808ns" still parses.
 */
#include "util/duration.hpp"

#include <cstdint>
#include <limits>

#include "util/text.hpp"

namespace orvane::util {

namespace {

// The size of each unit in nanoseconds.
constexpr std::uint64_t kMicro = 1'000;
constexpr std::uint64_t kMilli = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;

// Fills a buffer from its end, as the text is produced lowest digit first.
class Backward {
 public:
  // w_ counts down from the end of buf_. The longest text, for INT64_MIN
  // ("-2562047h47m16.854775808s"), takes 26 bytes of the 40.
  void Put(char c) { buf_[--w_] = c; }
  void Put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) Put(*it);
  }
  // The `prec` low decimal digits of `v` as a fraction (".5"; trailing zeros, and a
  // bare point, left out); returns what is left above them.
  std::uint64_t Fraction(std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      // Fraction(1500000, 6) reads the digits 0,0,0,0,0,5. The zeros are skipped until the 5 is
      // reached, then '5' and '.' are written and 1 is returned, which gives "1.5ms".
      const char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) Put(digit);
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void Int(std::uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string Str() const { return std::string(buf_ + w_, sizeof buf_ - w_); }

 private:
  char buf_[40];
  std::size_t w_ = sizeof buf_;
};

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Two's complement negation in unsigned arithmetic also covers INT64_MIN.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  Backward b;
  // 1235000 ns is at least kMilli, so it gets 6 decimals in ms: "1.235ms".
  if (u < kSecond) {
    int prec;
    if (u < kMicro) {
      prec = 0;
      b.Put("ns");
    } else if (u < kMilli) {
      prec = 3;
      b.Put("\u00b5s");
    } else {
      prec = 6;
      b.Put("ms");
    }
    b.Int(b.Fraction(u, prec));
  } else {
    b.Put('s');
    // Seconds are taken mod 60, then minutes mod 60, and hours are left unbounded. Once a higher
    // part exists, the lower ones are always written, so 3600 s becomes "1h0m0s" and 90 s becomes
    // "1m30s".
    u = b.Fraction(u, 9);
    b.Int(u % 60);
    u /= 60;
    if (u > 0) {
      b.Put('m');
      b.Int(u % 60);
      u /= 60;
      if (u > 0) {
        b.Put('h');
        b.Int(u);
      }
    }
  }
  if (neg) b.Put('-');
  return b.Str();
}

Duration RoundDuration(Duration d, Duration unit) {
  const std::int64_t n = d.count();
  const std::int64_t m = unit.count();
  if (m <= 0) return d;
  std::int64_t r = n % m;
  // The doubling is done unsigned, so x+x cannot overflow for a remainder near INT64_MAX.
  auto lessThanHalf = [](std::int64_t x, std::int64_t y) {
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) < static_cast<std::uint64_t>(y);
  };
  if (n < 0) {
    // For a negative n, % gives a remainder ≤ 0, so it is negated to a magnitude. With n=-8 and
    // m=5, r becomes 3, which is not under half, so the result is -8-5+3 = -10.
    r = -r;
    if (lessThanHalf(r, m)) return Duration(n + r);
    if (n >= std::numeric_limits<std::int64_t>::min() + (m - r)) return Duration(n - m + r);
    return Duration(std::numeric_limits<std::int64_t>::min());
  }
  // With n=15 and m=10, r=5 is an exact half, so the result rounds away from zero to 20.
  if (lessThanHalf(r, m)) return Duration(n - r);
  if (n <= std::numeric_limits<std::int64_t>::max() - (m - r)) return Duration(n + m - r);
  return Duration(std::numeric_limits<std::int64_t>::max());
}

tl::expected<Duration, std::string> ParseDuration(std::string_view text) {
  using u128 = unsigned __int128;
  constexpr u128 kLimit = u128(1) << 63;  // magnitude of INT64_MIN
  const auto invalid = [&] { return tl::unexpected("invalid duration " + Quote(text)); };

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  u128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    u128 whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // The check runs on every digit, so whole stays at most 10·2^63 and never overflows 128
      // bits.
      if (whole > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what 64 bits hold cannot change the result.
    u128 frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // Fraction digits stop counting once scale reaches 10^20, which keeps frac·unit far below
        // 2^128.
        if (scale <= u128(10'000'000'000'000'000'000ULL)) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // A lone "." with no digits on either side is rejected.
    if (!pre && !post) return invalid();

    std::size_t j = 0;
    while (j < s.size() && s[j] != '.' && !isDigit(s[j])) ++j;
    if (j == 0) return tl::unexpected("missing unit in duration " + Quote(text));
    const std::string_view unitText = s.substr(0, j);
    s.remove_prefix(j);

    std::uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") unit = kMicro;
    else if (unitText == "ms") unit = kMilli;
    else if (unitText == "s") unit = kSecond;
    else if (unitText == "m") unit = 60 * kSecond;
    else if (unitText == "h") unit = 3600 * kSecond;
    else return tl::unexpected("unknown unit " + Quote(unitText) + " in duration " + Quote(text));

    // For example, "3000000h" is 1.08e19 ns, which is past 2^63, so it is rejected.
    if (whole > kLimit / unit) return invalid();
    // The fraction is truncated toward zero: "1.5h" gives 3.6e12 + 5·3.6e12/10 = 5.4e12 ns.
    u128 v = whole * unit + frac * unit / scale;
    total += v;
    if (total > kLimit) return invalid();
  }
  // A negative total may be exactly 2^63, which becomes INT64_MIN; a positive total must stay at
  // or below 2^63−1.
  if (neg) return Duration(static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(total)));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace orvane::util
