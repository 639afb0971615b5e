#include "quality/report.hpp"

#include <chrono>

#include "util/text.hpp"

namespace orvane::quality {

namespace {

using namespace std::chrono_literals;

std::string rounded(Duration d, Duration unit) { return util::FormatDuration(util::RoundDuration(d, unit)); }

// A figure that the cycle did not measure (its check failed or is off) is zero in the
// report, which no real measurement is: it reads "--", where "0s" would look perfect.
std::string measured(Duration d, Duration unit) { return d == Duration::zero() ? "--" : rounded(d, unit); }

}  // namespace

bool CheckResult::Canceled() const {
  const auto canceled = [](const std::optional<util::Error>& e) { return e && e->Is(util::ErrorKind::Canceled); };
  return canceled(Ping.Error) || canceled(DNS.Error) || canceled(HTTP.Error) || canceled(Gateway.Ping.Error);
}

std::string_view QualityLevel::String() const {
  switch (value) {
    case 0: return "Excellent";
    case 1: return "Good";
    case 2: return "Fair";
    case 3: return "Poor";
    case 4: return "Offline";
    default: return "Unknown";
  }
}

std::string_view QualityLevel::IconName() const {
  switch (value) {
    case 0: return "excellent";
    case 1: return "good";
    case 2: return "fair";
    case 3: return "poor";
    default: return "offline";
  }
}

std::string QualityLevel::MarshalJSON() const { return util::JsonQuote(String()); }

std::string QualityReport::Tooltip() const {
  if (!Connected) return "Internet: OFFLINE";
  std::string out = "Internet: ";
  out += Level.String();
  out += " (" + util::Fixed(Score, 0) + "/100)\n";
  // No echo came back when the latency is zero: the jitter is then no figure either,
  // and the loss is one only when echoes were sent (100%).
  const bool echoed = Latency != Duration::zero();
  out += "Latency: " + measured(Latency, 1ms) + " | Jitter: " + (echoed ? rounded(Jitter, 1us) : "--") + "\n";
  out += "Loss: " + (echoed || PacketLoss != 0 ? util::Fixed(PacketLoss, 1) + "%" : std::string("--")) +
         " | DNS: " + measured(DNSTime, 1ms) + " | TTFB: " + measured(TTFB, 1ms);
  return out;
}

std::string QualityReport::ShortStatus() const {
  if (!Connected) return "OFFLINE";
  return std::string(Level.String()) + " | " + rounded(Latency, 1ms) + " | " + util::Fixed(Score, 0) + "%";
}

void QualityReport::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Level").Raw(Level.MarshalJSON());
  w.Key("Score").Double(Score);
  w.Key("Latency").Int(Latency.count());
  w.Key("Jitter").Int(Jitter.count());
  w.Key("PacketLoss").Double(PacketLoss);
  w.Key("DNSTime").Int(DNSTime.count());
  w.Key("TTFB").Int(TTFB.count());
  w.Key("Connected").Bool(Connected);
  w.Key("Timestamp").String(util::FormatRFC3339(Timestamp));
  w.EndObject();
}

std::string QualityReport::MarshalJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Ok() ? w.Take() : std::string();
}

}  // namespace orvane::quality
