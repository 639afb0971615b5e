/*
 * Pins down the text and JSON forms of QualityLevel and QualityReport. Level values outside 0..4
 * read as Unknown. The tooltip and short status round the figures and show "--" for figures no
 * check measured, and a report that is not connected collapses to OFFLINE. In JSON, durations are
 * written as nanoseconds and the timestamp as an RFC 3339 string carrying its offset. A score or
 * loss that is not a finite number makes MarshalJSON return an empty string.
 */
#include "quality/report.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::quality {
namespace {

using namespace std::chrono_literals;

// Every value outside 0..4 maps to the name Unknown and the offline icon, including -1, 5, 7 and
// the lowest int64.
TEST(QualityLevel, NamesIconsAndJson) {
  const struct {
    std::int64_t value;
    const char* name;
    const char* icon;
  } cases[] = {
      {0, "Excellent", "excellent"}, {1, "Good", "good"},       {2, "Fair", "fair"},
      {3, "Poor", "poor"},           {4, "Offline", "offline"}, {5, "Unknown", "offline"},
      {-1, "Unknown", "offline"},    {7, "Unknown", "offline"},
      {std::numeric_limits<std::int64_t>::min(), "Unknown", "offline"},
  };
  for (const auto& c : cases) {
    const QualityLevel level{c.value};
    EXPECT_EQ(level.String(), c.name) << c.value;
    EXPECT_EQ(level.IconName(), c.icon) << c.value;
    EXPECT_EQ(level.MarshalJSON(), std::string("\"") + c.name + "\"") << c.value;
  }
}

// The figures are chosen to test rounding: 23500us shows as 24ms, 1234567ns as 1.235ms and
// 1500400us as 1.5s.
QualityReport connected(QualityLevel level, double score) {
  QualityReport r;
  r.Level = level;
  r.Score = score;
  r.Latency = 23500us;
  r.Jitter = 1234567ns;
  r.PacketLoss = 25;
  r.DNSTime = 1500400us;
  r.TTFB = 87ms;
  r.Connected = true;
  return r;
}

TEST(QualityReport, TooltipAndShortStatus) {
  const QualityReport good = connected(QualityLevel::Good, 69.375);
  // The score shows with no fraction: 69.375 reads 69 here and 12.5 reads 12 below, so a half is
  // not rounded up.
  EXPECT_EQ(good.Tooltip(),
            "Internet: Good (69/100)\n"
            "Latency: 24ms | Jitter: 1.235ms\n"
            "Loss: 25.0% | DNS: 1.5s | TTFB: 87ms");
  EXPECT_EQ(good.ShortStatus(), "Good | 24ms | 69%");

  // Connected with a score below 20: the full text under the level name Offline.
  QualityReport low = connected(QualityLevel::Offline, 12.5);
  // A zero jitter on its own prints as "0s", and a zero loss with a measured latency prints as
  // "0.0%"; only the cases below turn figures into "--".
  low.Jitter = 0ns;
  low.PacketLoss = 0;
  EXPECT_EQ(low.Tooltip(),
            "Internet: Offline (12/100)\n"
            "Latency: 24ms | Jitter: 0s\n"
            "Loss: 0.0% | DNS: 1.5s | TTFB: 87ms");
  EXPECT_EQ(low.ShortStatus(), "Offline | 24ms | 12%");

  // A check that failed (or is off) leaves its figures zero: they read "--", never as
  // a perfect measurement. The loss of echoes that were sent is a figure all the same.
  struct Unmeasured {
    const char* name;
    Duration latency;
    double loss;
    Duration dns, ttfb;
    const char* text;
  };
  // A zero latency turns the jitter into "--" as well, even though it is still 1.235ms. A loss of
  // 100 still prints, because echoes were sent. A loss of 0 with no latency means nothing was
  // sent, so it reads "--".
  const Unmeasured unmeasured[] = {
      {"no echo came back", 0ns, 100, 1500400us, 87ms,
       "Latency: -- | Jitter: --\nLoss: 100.0% | DNS: 1.5s | TTFB: 87ms"},
      {"the ping sent nothing", 0ns, 0, 1500400us, 87ms, "Latency: -- | Jitter: --\nLoss: -- | DNS: 1.5s | TTFB: 87ms"},
      {"DNS and HTTP failed", 23500us, 25, 0ns, 0ns, "Latency: 24ms | Jitter: 1.235ms\nLoss: 25.0% | DNS: -- | TTFB: --"},
  };
  for (const Unmeasured& c : unmeasured) {
    QualityReport r = connected(QualityLevel::Poor, 30);
    r.Latency = c.latency;
    r.PacketLoss = c.loss;
    r.DNSTime = c.dns;
    r.TTFB = c.ttfb;
    EXPECT_EQ(r.Tooltip(), std::string("Internet: Poor (30/100)\n") + c.text) << c.name;
  }

  // Not connected: the short texts whatever else the report holds.
  QualityReport down = connected(QualityLevel::Excellent, 95);
  // Connected false overrides the level and the score: an Excellent report at 95 still reads
  // OFFLINE.
  down.Connected = false;
  EXPECT_EQ(down.Tooltip(), "Internet: OFFLINE");
  EXPECT_EQ(down.ShortStatus(), "OFFLINE");
  EXPECT_EQ(QualityReport{}.Tooltip(), "Internet: OFFLINE");
}

TEST(QualityReport, JsonForm) {
  // A default report's level marshals as Offline, not as the Excellent of value 0. A zero
  // timestamp prints as the year-one epoch in UTC.
  EXPECT_EQ(QualityReport{}.MarshalJSON(),
            R"({"Level":"Offline","Score":0,"Latency":0,"Jitter":0,"PacketLoss":0,"DNSTime":0,"TTFB":0,)"
            R"("Connected":false,"Timestamp":"0001-01-01T00:00:00Z"})");

  QualityReport r = connected(QualityLevel::Fair, 87.5);
  r.PacketLoss = 0.1;
  // An offset of 3600 shifts the clock by an hour and prints as +01:00. The 123450000 ns fraction
  // prints as .12345, without trailing zeros.
  r.Timestamp.sec = 1740824130;
  r.Timestamp.nsec = 123450000;
  r.Timestamp.offset = 3600;
  EXPECT_EQ(r.MarshalJSON(),
            R"({"Level":"Fair","Score":87.5,"Latency":23500000,"Jitter":1234567,"PacketLoss":0.1,)"
            R"("DNSTime":1500400000,"TTFB":87000000,"Connected":true,"Timestamp":"2025-03-01T11:15:30.12345+01:00"})");

  r.Level = QualityLevel{9};
  r.Score = 100;
  // With offset 0 the same instant prints one hour earlier with a Z suffix.
  r.Timestamp.offset = 0;
  const auto j = nlohmann::json::parse(r.MarshalJSON());
  EXPECT_EQ(j["Level"], "Unknown");
  EXPECT_EQ(j["Score"], 100);
  EXPECT_EQ(j["Timestamp"], "2025-03-01T10:15:30.12345Z");

  // Embedded in a larger document through the writer.
  util::JsonWriter w;
  w.BeginArray();
  QualityReport{}.WriteJSON(w);
  r.WriteJSON(w);
  w.EndArray();
  ASSERT_TRUE(w.Ok());
  EXPECT_EQ(nlohmann::json::parse(w.Str()).size(), 2u);
}

// A non-finite score or loss yields an empty string rather than partial or invalid JSON.
TEST(QualityReport, UnwritableScoreGivesNoJson) {
  QualityReport r = connected(QualityLevel::Good, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(r.MarshalJSON(), "");
  r.Score = 70;
  r.PacketLoss = std::numeric_limits<double>::infinity();
  EXPECT_EQ(r.MarshalJSON(), "");
}

}  // namespace
}  // namespace orvane::quality
