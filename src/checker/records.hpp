#pragma once
// The records that carry one cycle's measurements and the scored report through the
// system, the quality levels, and the report's fixed text and JSON forms. All are
// plain values: every holder keeps its own copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace orvane::checker {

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

// One ping run: four echoes' latency, jitter and loss.
struct PingResult {
  Duration Latency{0};      // mean RTT of answered echoes
  Duration Jitter{0};       // RFC 3550 estimate over consecutive RTTs
  double PacketLoss = 0;    // percent, 0..100
  std::int64_t Sent = 0;
  std::int64_t Received = 0;
  Duration MinRTT{0};
  Duration MaxRTT{0};
  Duration AvgRTT{0};       // same as Latency
  std::optional<util::Error> Error;  // why the run ended early, if it did
};

// One timed DNS exchange.
struct DNSResult {
  Duration ResolveTime{0};
  std::string Server;  // "host:port" as configured
  std::string Domain;  // as configured, without an added trailing dot
  bool Success = false;
  std::optional<util::Error> Error;
};

// One timed HTTP request, up to the response headers.
struct HTTPResult {
  Duration TTFB{0};
  Duration Total{0};
  std::int64_t Status = 0;
  bool Success = false;  // a response with status 200..399
  std::string URL;
  std::optional<util::Error> Error;
};

// One check cycle; a check that did not run leaves its record all zero.
struct CheckResult {
  PingResult Ping;
  DNSResult DNS;
  HTTPResult HTTP;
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

}  // namespace orvane::checker
