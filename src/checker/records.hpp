#pragma once
// The records of one probe each: what a ping run, a DNS exchange and an HTTP request
// measured, or why they failed. Plain values: every holder keeps its own copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace orvane::checker {

using util::Duration;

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
  std::vector<Duration> RTTs;        // each answered echo's round trip, in sending order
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

// One cycle's echoes to the default gateway. A check that did not run leaves State Off
// and the rest zero.
struct GatewayResult {
  enum class Kind {
    Off,      // not asked for ("-gateway none"), or not run
    NoRoute,  // no default route through a gateway
    Probed,   // Address was sent echoes: Ping holds what came back
  };
  Kind State = Kind::Off;
  std::string Address;
  PingResult Ping;
};

}  // namespace orvane::checker
