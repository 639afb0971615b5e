#pragma once
// A wall-clock instant together with the UTC offset it is shown in, and its RFC 3339
// text. Instants before 1970 (the zero time of year 1) are representable; nothing
// here depends on the process's time zone except Now().

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/duration.hpp"

namespace orvane::util {

struct Time {
  // Seconds since the Unix epoch (UTC); the default is 0001-01-01T00:00:00Z.
  std::int64_t sec = -62135596800;
  std::int32_t nsec = 0;    // 0..999'999'999
  std::int32_t offset = 0;  // seconds east of UTC, used only for display

  // Current wall-clock time with the local zone's offset at this instant.
  static Time Now();
  bool IsZero() const { return sec == -62135596800 && nsec == 0; }

  // Instants compare by the moment they name, whatever their offsets.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }

  // This instant moved by `d` (negative goes back), keeping the offset; saturates
  // at year 1 and far-future bounds instead of overflowing.
  Time Add(Duration d) const;
};

// 2025-03-01T10:15:30.123456789+01:00: up to nine fractional digits with trailing
// zeros dropped (none when zero), "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);

// Parses RFC 3339 text (fraction of any length up to 9 digits, "Z"/"z" or ±hh:mm).
// The error text names the input.
tl::expected<Time, std::string> ParseRFC3339(std::string_view text);

}  // namespace orvane::util
