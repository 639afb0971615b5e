#pragma once
// Durations are signed 64-bit nanosecond counts (std::chrono::nanoseconds), and
// their written form: 0s, 850ns, 1.5µs, 23ms, 1.235ms, 5s, 1m30s, 1h0m0s, -2s.

#include <chrono>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane::util {

using Duration = std::chrono::nanoseconds;

// Written form of `d`: 0s; below 1µs whole ns; below 1ms µs (U+00B5) with up to 3
// decimals; below 1s ms with up to 6 decimals; else [Nh][Nm]S.fffffffffs. Trailing
// zeros of a fraction are dropped; negative values get a leading "-".
std::string FormatDuration(Duration d);

// `d` rounded to the nearest multiple of `unit` (> 0), halves away from zero;
// saturates at the int64 limits instead of overflowing.
Duration RoundDuration(Duration d, Duration unit);

// Reads the written form back: optional sign, then one or more number+unit groups
// (units ns, us, µs, μs, ms, s, m, h; numbers may have a fraction), or a bare "0".
// A number without a unit, an unknown unit or an overflow is an error whose text
// names the input, e.g. `invalid duration "5"`.
tl::expected<Duration, std::string> ParseDuration(std::string_view text);

}  // namespace orvane::util
