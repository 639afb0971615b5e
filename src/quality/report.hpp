#pragma once
// The scored state of the connection: the quality levels, one cycle's records, and the
// report with its fixed text and JSON forms. Plain values: every holder keeps its own copy.

#include <cstdint>
#include <string>
#include <string_view>

#include "checker/records.hpp"
#include "util/duration.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace orvane::quality {

using util::Duration;

// A signed 64-bit level, best first. Values outside 0..4 are "Unknown".
struct QualityLevel {
  std::int64_t value = 4;

  static const QualityLevel Excellent, Good, Fair, Poor, Offline;

  // "Excellent", "Good", "Fair", "Poor", "Offline", else "Unknown".
  std::string_view String() const;
  // Lower-case name for 0..3, "offline" for everything else.
  std::string_view IconName() const;
  // The JSON string of String(), quotes included; never fails.
  std::string MarshalJSON() const;

  friend bool operator==(QualityLevel a, QualityLevel b) { return a.value == b.value; }
};
inline constexpr QualityLevel QualityLevel::Excellent{0};
inline constexpr QualityLevel QualityLevel::Good{1};
inline constexpr QualityLevel QualityLevel::Fair{2};
inline constexpr QualityLevel QualityLevel::Poor{3};
inline constexpr QualityLevel QualityLevel::Offline{4};

// One check cycle; a check that did not run leaves its record all zero.
struct CheckResult {
  checker::PingResult Ping;
  checker::DNSResult DNS;
  checker::HTTPResult HTTP;
  // The default gateway's echoes: not part of the score.
  checker::GatewayResult Gateway;

  // True when a record carries a cancellation: the cycle was cut short (the run is
  // stopping, or the client that asked for it went away) and measured nothing.
  bool Canceled() const;
};

// The scored state of the connection after a cycle.
struct QualityReport {
  QualityLevel Level = QualityLevel::Offline;
  double Score = 0;
  Duration Latency{0};
  Duration Jitter{0};
  double PacketLoss = 0;
  Duration DNSTime{0};
  Duration TTFB{0};
  bool Connected = false;
  util::Time Timestamp;  // zero time before the first cycle

  // "Internet: OFFLINE" when not connected, else the three-line tray text.
  std::string Tooltip() const;
  // "OFFLINE" when not connected, else "Good | 24ms | 85%".
  std::string ShortStatus() const;
  // Appends the report as one JSON object, members in field order.
  void WriteJSON(util::JsonWriter& w) const;
  // The compact JSON object alone; empty when a number cannot be written (NaN score).
  std::string MarshalJSON() const;
};

}  // namespace orvane::quality
