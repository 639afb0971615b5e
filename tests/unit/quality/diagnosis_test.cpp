// Where a cycle's trouble lies, and the run-wide rule for gateways that never answer.

#include "quality/diagnosis.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace orvane::quality {
namespace {

using Kind = checker::GatewayResult::Kind;

// Flags for one cycle's three checks; all default to true, so `{}` stands for a cycle in which
// ping, DNS and HTTP all answered.
struct Outcome {
  bool pingOk = true, dnsOk = true, httpOk = true;
};

// Builds a cycle record: 4 echoes sent and 4 or 0 received, and an error attached to DNS or HTTP
// only when it failed. The gateway address and echo counts are filled only for Kind::Probed, so
// every other kind leaves the gateway ping at zero.
CheckResult cycle(Outcome o, Kind gateway = Kind::Probed, bool gatewayAnswered = true) {
  CheckResult r;
  r.Ping.Sent = 4;
  r.Ping.Received = o.pingOk ? 4 : 0;
  r.DNS.Server = "127.0.0.1:53";
  r.DNS.Success = o.dnsOk;
  if (!o.dnsOk) r.DNS.Error = util::Error("lookup failed");
  r.HTTP.URL = "http://127.0.0.1/";
  r.HTTP.Success = o.httpOk;
  if (!o.httpOk) r.HTTP.Error = util::Error("connection refused");
  r.Gateway.State = gateway;
  if (gateway == Kind::Probed) {
    r.Gateway.Address = "10.0.0.1";
    r.Gateway.Ping.Sent = 4;
    r.Gateway.Ping.Received = gatewayAnswered ? 4 : 0;
  }
  return r;
}

// Only Level and Connected are set; every other figure keeps its default, which is enough for
// Diagnose.
QualityReport report(QualityLevel level, bool connected = true) {
  QualityReport r;
  r.Level = level;
  r.Connected = connected;
  return r;
}

// Every row builds its cycle with a gateway that answered, yet the expected Where changes with the
// verdict passed in. The verdict argument, not the gateway record, decides. The rows also show the
// order of the rules. A lone DNS failure gives DNS even at Poor with the gateway Silent. Poor with
// everything answered gives Upstream if the gateway Answered and Local if it stayed Silent.
TEST(Diagnose, FirstRuleThatHolds) {
  using V = GatewayVerdict;
  const Outcome allOk, noPing{false, true, true}, noDNS{true, false, true}, noHTTP{true, true, false},
      dnsAndHTTP{true, false, false}, nothing{false, false, false};
  const struct {
    const char* name;
    QualityReport report;
    Outcome outcome;
    GatewayVerdict gateway;
    Where want;
  } cases[] = {
      {"fair and all answered", report(QualityLevel::Fair), allOk, V::Answered, Where::None},
      {"excellent, even with the gateway silent", report(QualityLevel::Excellent), allOk, V::Silent, Where::None},
      {"poor although all answered: past the router", report(QualityLevel::Poor), allOk, V::Answered, Where::Upstream},
      {"poor although all answered, gateway silent", report(QualityLevel::Poor), allOk, V::Silent, Where::Local},
      {"only DNS failed, good level", report(QualityLevel::Good), noDNS, V::Answered, Where::DNS},
      {"only DNS failed, poor level", report(QualityLevel::Poor), noDNS, V::Silent, Where::DNS},
      {"only HTTP failed", report(QualityLevel::Good), noHTTP, V::Answered, Where::HTTP},
      {"DNS and HTTP failed, gateway answered", report(QualityLevel::Poor), dnsAndHTTP, V::Answered, Where::Upstream},
      {"everything failed, no default route", report(QualityLevel::Offline, false), nothing, V::NoRoute, Where::Local},
      {"everything failed, gateway silent", report(QualityLevel::Offline, false), nothing, V::Silent, Where::Local},
      {"everything failed, gateway answered", report(QualityLevel::Offline, false), nothing, V::Answered,
       Where::Upstream},
      {"everything failed, gateway left out", report(QualityLevel::Offline, false), nothing, V::LeftOut,
       Where::Unknown},
      {"everything failed, -gateway none", report(QualityLevel::Offline, false), nothing, V::Off, Where::Unknown},
      {"ping failed alone, gateway answered", report(QualityLevel::Good), noPing, V::Answered, Where::Upstream},
      {"ping failed alone, gateway silent", report(QualityLevel::Good), noPing, V::Silent, Where::Local},
  };
  // Names are compared rather than enum values, so a mismatch reads as text; c.name says which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(WhereName(Diagnose(c.report, cycle(c.outcome), c.gateway)), WhereName(c.want)) << c.name;
  }
}

// A check that was switched off has success false but no error and no server or URL. Diagnose must
// not count it as failed, so only ping is filled here and the result is None.
TEST(Diagnose, ChecksThatDidNotRunDoNotFail) {
  // The DNS and HTTP checks switched off: their records stay all zero.
  CheckResult r;
  r.Ping.Sent = 4;
  r.Ping.Received = 4;
  EXPECT_EQ(Diagnose(report(QualityLevel::Good), r, GatewayVerdict::Answered), Where::None);
  // A ping that ended on an error failed, even before sending anything.
  r.Ping = {};
  r.Ping.Error = util::Error("icmp listen: permission denied");
  // Nothing was sent, but the error marks the ping as failed; with the gateway answering, that
  // points past the router.
  EXPECT_EQ(Diagnose(report(QualityLevel::Good), r, GatewayVerdict::Answered), Where::Upstream);
}

// Every Where must survive a trip through its name. ParseWhere accepts only what WhereName writes,
// so the enumerator spelling "Local" and the empty string are rejected.
TEST(WhereName, NamesReadBack) {
  for (Where w : kAllWheres) EXPECT_EQ(ParseWhere(WhereName(w)), w);
  EXPECT_EQ(ParseWhere("Local"), std::nullopt);
  EXPECT_EQ(ParseWhere(""), std::nullopt);
}

TEST(GatewayWatch, AGatewayThatNeverAnsweredWhileTheTargetDidIsLeftOutUntilItAnswers) {
  // Collects only log lines that carry the "[gateway]" prefix.
  testing::LogCapture log("[gateway]");
  GatewayWatch watch;
  const Outcome down{false, false, false};
  // Both silent from the start: the link to the router is down, nothing to learn.
  EXPECT_EQ(watch.Observe(cycle(down, Kind::Probed, false)), GatewayVerdict::Silent);
  EXPECT_TRUE(log.Lines().empty());
  // The target answers, the gateway still has not: a router that ignores echoes.
  EXPECT_EQ(watch.Observe(cycle({}, Kind::Probed, false)), GatewayVerdict::LeftOut);
  // Once left out, the gateway stays left out even when the target goes silent again.
  EXPECT_EQ(watch.Observe(cycle(down, Kind::Probed, false)), GatewayVerdict::LeftOut);
  EXPECT_EQ(watch.Observe(cycle({}, Kind::Probed, false)), GatewayVerdict::LeftOut);
  // The decision to leave the gateway out is logged once, not once per cycle, and the line names
  // its address.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("10.0.0.1"), std::string::npos) << log.Lines()[0];
  // Once it answers it is back in, and from then on its silence counts.
  EXPECT_EQ(watch.Observe(cycle({}, Kind::Probed, true)), GatewayVerdict::Answered);
  EXPECT_EQ(watch.Observe(cycle(down, Kind::Probed, false)), GatewayVerdict::Silent);
  EXPECT_EQ(watch.Observe(cycle({}, Kind::Probed, false)), GatewayVerdict::Silent);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(GatewayWatch, ANewGatewayStartsOverAndStatesWithoutEchoesPassThrough) {
  GatewayWatch watch;
  EXPECT_EQ(watch.Observe(cycle({}, Kind::Probed, true)), GatewayVerdict::Answered);
  CheckResult other = cycle({}, Kind::Probed, false);
  other.Gateway.Address = "192.168.1.1";
  EXPECT_EQ(watch.Observe(other), GatewayVerdict::LeftOut);
  EXPECT_EQ(watch.Observe(cycle({}, Kind::NoRoute)), GatewayVerdict::NoRoute);
  EXPECT_EQ(watch.Observe(cycle({}, Kind::Off)), GatewayVerdict::Off);
}

}  // namespace
}  // namespace orvane::quality
