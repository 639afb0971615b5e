#include "quality/aggregator.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "helpers.hpp"

namespace orvane::quality {
namespace {

using checker::DNSResult;
using checker::HTTPResult;
using checker::PingResult;

using namespace std::chrono_literals;
using orvane::testing::Eventually;
using orvane::testing::LogCapture;
using orvane::testing::Recorder;
using orvane::testing::TempConfigFile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PingResult Ping(Duration latency, Duration jitter, std::int64_t received = 4) {
  PingResult p;
  p.Sent = 4;
  p.Received = received;
  p.PacketLoss = (4.0 - static_cast<double>(received)) / 4.0 * 100;
  if (received > 0) {
    p.Latency = p.AvgRTT = p.MinRTT = p.MaxRTT = latency;
    p.Jitter = jitter;
  }
  return p;
}

DNSResult DNSOk(Duration t) {
  DNSResult d;
  d.ResolveTime = t;
  d.Server = "127.0.0.1:53";
  d.Domain = "example.test";
  d.Success = true;
  return d;
}

DNSResult DNSFailed() {
  DNSResult d;
  d.ResolveTime = 3s;
  d.Error = util::Error("read udp: i/o timeout");
  return d;
}

HTTPResult HTTPStatus(Duration ttfb, std::int64_t status) {
  HTTPResult h;
  h.TTFB = h.Total = ttfb;
  h.Status = status;
  h.Success = status >= 200 && status <= 399;
  return h;
}

HTTPResult HTTPFailed() {
  HTTPResult h;
  h.Total = 40ms;
  h.Error = util::Error("connection refused");
  return h;
}

TEST(AggregatorCurves, TablesAtAndAroundTheirBounds) {
  struct Case {
    const char* curve;
    double (*fn)(double);
    double input;
    double want;
  };
  const Case cases[] = {
      {"latency", LatencyScore, 0, 100},       {"latency", LatencyScore, 20, 100},
      {"latency", LatencyScore, 21, 99},       {"latency", LatencyScore, 50, 70},
      {"latency", LatencyScore, 51, 79.2},     {"latency", LatencyScore, 100, 40},
      {"latency", LatencyScore, 101, 39.7},    {"latency", LatencyScore, 200, 10},
      {"latency", LatencyScore, 201, 9.98},    {"latency", LatencyScore, 500, 4},
      {"latency", LatencyScore, 501, 0},       {"latency", LatencyScore, kNaN, 0},
      {"jitter", JitterScore, 1, 100},         {"jitter", JitterScore, 1.001, 99.995},
      {"jitter", JitterScore, 2.5, 92.5},      {"jitter", JitterScore, 5, 80},
      {"jitter", JitterScore, 5.001, 79.994},  {"jitter", JitterScore, 10, 50},
      {"jitter", JitterScore, 10.5, 49.25},    {"jitter", JitterScore, 30, 20},
      {"jitter", JitterScore, 30.001, 19.9995}, {"jitter", JitterScore, 50, 10},
      {"jitter", JitterScore, 50.001, 0},      {"jitter", JitterScore, kNaN, 0},
      {"loss", PacketLossScore, 0, 100},       {"loss", PacketLossScore, 0.001, 95},
      {"loss", PacketLossScore, 1, 95},        {"loss", PacketLossScore, 1.5, 80},
      {"loss", PacketLossScore, 2, 80},        {"loss", PacketLossScore, 2.1, 60},
      {"loss", PacketLossScore, 5, 60},        {"loss", PacketLossScore, 10, 30},
      {"loss", PacketLossScore, 10.01, 0},     {"loss", PacketLossScore, 25, 0},
      {"loss", PacketLossScore, 100, 0},       {"loss", PacketLossScore, kNaN, 0},
      {"dns", DNSScore, 10, 100},              {"dns", DNSScore, 11, 98.5},
      {"dns", DNSScore, 25, 77.5},             {"dns", DNSScore, 30, 70},
      {"dns", DNSScore, 31, 68.5},             {"dns", DNSScore, 50, 40},
      {"dns", DNSScore, 51, 39.4},             {"dns", DNSScore, 100, 10},
      {"dns", DNSScore, 101, 9.95},            {"dns", DNSScore, 200, 5},
      {"dns", DNSScore, 201, 0},               {"dns", DNSScore, kNaN, 0},
      {"ttfb", TTFBScore, 50, 100},            {"ttfb", TTFBScore, 51, 99.2},
      {"ttfb", TTFBScore, 100, 60},            {"ttfb", TTFBScore, 101, 59.6},
      {"ttfb", TTFBScore, 120, 52},            {"ttfb", TTFBScore, 200, 20},
      {"ttfb", TTFBScore, 201, 19.96},         {"ttfb", TTFBScore, 500, 8},
      {"ttfb", TTFBScore, 501, 7.99},          {"ttfb", TTFBScore, 1000, 3},
      {"ttfb", TTFBScore, 1001, 0},            {"ttfb", TTFBScore, kNaN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(c.fn(c.input), c.want, 1e-9) << c.curve << "(" << c.input << ")";
  }
}

TEST(Aggregator, WorkedExampleAllChecksOnNoManager) {
  LogCapture log("[quality]");
  QualityAggregator agg(nullptr);
  agg.Update(Ping(35ms, 2500us), DNSOk(25ms), HTTPStatus(120ms, 204));

  const QualityReport r = agg.GetReport();
  EXPECT_EQ(r.Score, 84.925);
  EXPECT_EQ(r.Level, QualityLevel::Excellent);
  EXPECT_TRUE(r.Connected);
  EXPECT_EQ(r.DNSTime, 25ms);
  EXPECT_EQ(r.TTFB, 120ms);
  EXPECT_FALSE(r.Timestamp.IsZero());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "[quality] Excellent (85/100) | latency=35ms jitter=2.5ms loss=0.0% dns=25ms ttfb=120ms");
}

TEST(Aggregator, WorkedExampleDNSOffHTTPFailing) {
  TempConfigFile file;
  config::Manager mgr(file.Path());
  mgr.Override([](config::AppConfig& c) { c.Checks.DNS = false; });
  LogCapture log("[quality]");
  QualityAggregator agg(&mgr);
  agg.Update(Ping(35ms, 2500us), DNSOk(25ms), HTTPFailed());

  const QualityReport r = agg.GetReport();
  EXPECT_EQ(r.Score, 69.37499999999999);
  EXPECT_EQ(r.Level, QualityLevel::Good);
  EXPECT_EQ(r.DNSTime, 0ns);  // DNS succeeded but is off
  EXPECT_EQ(r.TTFB, 0ns);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "[quality] Good (69/100) | latency=35ms jitter=2.5ms loss=0.0% dns=0s ttfb=0s");
}

TEST(Aggregator, InputsAreTruncatedBeforeTheCurves) {
  // Just under the next whole millisecond (microsecond for jitter) still scores 100.
  QualityAggregator agg(nullptr);
  agg.Update(Ping(20ms + 999999ns, 1ms + 999ns), DNSOk(10ms + 999999ns), HTTPStatus(50ms + 999999ns, 204));
  EXPECT_EQ(agg.GetReport().Score, 100);
  EXPECT_EQ(agg.GetReport().Level, QualityLevel::Excellent);

  agg.Update(Ping(21ms, 1001us), DNSOk(10ms), HTTPStatus(50ms, 204));
  // latency 99 and jitter 99.995 instead of 100
  EXPECT_NEAR(agg.GetReport().Score, 100 - 0.3 - 0.00075, 1e-9);
}

TEST(Aggregator, LevelThresholdsTakeTheBetterLevel) {
  // Latency sub-score 100 and DNS sub-score 0 with weights W and 100 - W give a
  // score of exactly W.
  struct Case {
    double weight;
    QualityLevel want;
  };
  const Case cases[] = {{100, QualityLevel::Excellent}, {80, QualityLevel::Excellent},
                        {79.999, QualityLevel::Good},   {60, QualityLevel::Good},
                        {40, QualityLevel::Fair},       {20, QualityLevel::Poor},
                        {19.999, QualityLevel::Offline}};
  TempConfigFile file;
  config::Manager mgr(file.Path());
  QualityAggregator agg(&mgr);
  for (const Case& c : cases) {
    mgr.Override([&](config::AppConfig& cfg) { cfg.Weights = {c.weight, 0, 0, 100 - c.weight, 0}; });
    agg.Update(Ping(5ms, 0ns), DNSOk(201ms), HTTPStatus(10ms, 204));
    const QualityReport r = agg.GetReport();
    EXPECT_EQ(r.Score, c.weight);
    EXPECT_EQ(r.Level, c.want) << c.weight;
    EXPECT_TRUE(r.Connected);
  }
}

// Scoring under settings other than the defaults, one cycle each from a fresh start.
TEST(Aggregator, TogglesWeightsAndFailures) {
  struct Case {
    const char* name;
    config::CheckToggles checks;
    config::WeightRatios weights;
    PingResult ping;
    DNSResult dns;
    HTTPResult http;
    bool connected;
    double score;
    QualityLevel level;
    Duration dnsTime, ttfb;
    const char* log;
  };
  const config::CheckToggles all{true, true, true};
  const config::WeightRatios defaults{30, 15, 30, 10, 15};
  const Case cases[] = {
      {"all checks disabled", {false, false, false}, defaults, Ping(5ms, 0ns), DNSOk(5ms), HTTPStatus(5ms, 204),
       false, 0, QualityLevel::Offline, 0ns, 0ns, "[quality] OFFLINE"},
      {"only ping on, no reply", {true, false, false}, defaults, Ping(0ns, 0ns, 0), DNSResult{}, HTTPResult{},
       true, 0, QualityLevel::Offline, 0ns, 0ns,
       "[quality] Offline (0/100) | latency=0s jitter=0s loss=100.0% dns=0s ttfb=0s"},
      {"all weights zero", all, {0, 0, 0, 0, 0}, Ping(5ms, 0ns), DNSOk(5ms), HTTPStatus(5ms, 204), true, 0,
       QualityLevel::Offline, 5ms, 5ms, "[quality] Offline (0/100) | latency=5ms jitter=0s loss=0.0% dns=5ms ttfb=5ms"},
      {"HTTP 500 is scored but not shown", all, defaults, Ping(5ms, 0ns), DNSOk(5ms), HTTPStatus(40ms, 500), true,
       100, QualityLevel::Excellent, 5ms, 0ns,
       "[quality] Excellent (100/100) | latency=5ms jitter=0s loss=0.0% dns=5ms ttfb=0s"},
      {"one of four echoes answered", all, defaults, Ping(5ms, 0ns, 1), DNSOk(5ms), HTTPStatus(5ms, 204), true,
       70, QualityLevel::Good, 5ms, 5ms,
       "[quality] Good (70/100) | latency=5ms jitter=0s loss=75.0% dns=5ms ttfb=5ms"},
      // Toggled on after the cycle ran without them: DNS and HTTP count as 0 ms
      // successes, a ping that never ran as failed.
      {"DNS and HTTP enabled after the cycle", all, defaults, Ping(5ms, 0ns), DNSResult{}, HTTPResult{}, true, 100,
       QualityLevel::Excellent, 0ns, 0ns,
       "[quality] Excellent (100/100) | latency=5ms jitter=0s loss=0.0% dns=0s ttfb=0s"},
      {"ping enabled after the cycle", all, defaults, PingResult{}, DNSOk(5ms), HTTPStatus(5ms, 204), true, 22.5,
       QualityLevel::Poor, 5ms, 5ms, "[quality] Poor (22/100) | latency=0s jitter=0s loss=0.0% dns=5ms ttfb=5ms"},
      // Negative weights: a negative score is clamped only when a check failed.
      {"negative score, no failure", all, {1, 0, 0, -2, 0}, Ping(5ms, 0ns), DNSOk(201ms), HTTPStatus(5ms, 204), true,
       -100, QualityLevel::Offline, 201ms, 5ms,
       "[quality] Offline (-100/100) | latency=5ms jitter=0s loss=0.0% dns=201ms ttfb=5ms"},
      {"negative score, one failure", all, {1, 0, 0, -2, 0}, Ping(5ms, 0ns), DNSOk(201ms), HTTPFailed(), true, 0,
       QualityLevel::Offline, 201ms, 0ns,
       "[quality] Offline (0/100) | latency=5ms jitter=0s loss=0.0% dns=201ms ttfb=0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempConfigFile file;
    config::Manager mgr(file.Path());
    mgr.Override([&](config::AppConfig& cfg) {
      cfg.Checks = c.checks;
      cfg.Weights = c.weights;
    });
    LogCapture log("[quality]");
    QualityAggregator agg(&mgr);
    agg.Update(c.ping, c.dns, c.http);

    const QualityReport r = agg.GetReport();
    EXPECT_EQ(r.Connected, c.connected);
    EXPECT_EQ(r.Score, c.score);
    EXPECT_EQ(r.Level, c.level);
    EXPECT_EQ(r.DNSTime, c.dnsTime);
    EXPECT_EQ(r.TTFB, c.ttfb);
    EXPECT_FALSE(r.Timestamp.IsZero());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.log});
  }
}

// Weights that the settings refuse can still be put in place around them (an older
// file, a direct override): terms that overflow and cancel out must not give NaN,
// which would turn a working connection Offline and could not be published.
TEST(Aggregator, AScoreThatIsNotANumberIsScoredZero) {
  TempConfigFile file;
  config::Manager mgr(file.Path());
  mgr.Override([](config::AppConfig& cfg) { cfg.Weights = config::WeightRatios{1e305, -1e305, 1, 0, 0}; });
  LogCapture log("[quality]");
  QualityAggregator agg(&mgr);
  agg.Update(Ping(5ms, 0ns), DNSOk(5ms), HTTPStatus(5ms, 204));

  const QualityReport r = agg.GetReport();
  EXPECT_TRUE(r.Connected);
  EXPECT_EQ(r.Score, 0);
  EXPECT_FALSE(r.MarshalJSON().empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[quality] the weights give a score that is not a number; scoring this cycle 0",
                             "[quality] Offline (0/100) | latency=5ms jitter=0s loss=0.0% dns=5ms ttfb=5ms",
                         }));
}

TEST(Aggregator, OfflineCyclesNotifyOnlyWhenFirstOrEndingAConnectedState) {
  LogCapture log("[quality]");
  QualityAggregator agg(nullptr);
  struct Heard {
    QualityReport copy;
    QualityReport seen;  // GetReport() from inside the listener: must not wait forever
  };
  Recorder<Heard> heard;
  agg.OnChange([&](QualityReport r) { heard.Add({r, agg.GetReport()}); });

  const QualityReport initial = agg.GetReport();
  EXPECT_FALSE(initial.Connected);
  EXPECT_EQ(initial.Level, QualityLevel::Offline);
  EXPECT_TRUE(initial.Timestamp.IsZero());

  // Offline from the start: the run's first report is published like any drop.
  const PingResult noReply = Ping(0ns, 0ns, 0);
  agg.Update(noReply, DNSFailed(), HTTPFailed());
  ASSERT_TRUE(heard.WaitFor(1));
  EXPECT_FALSE(agg.GetReport().Timestamp.IsZero());
  agg.Update(noReply, DNSFailed(), HTTPFailed());  // still offline: logged, not heard

  agg.Update(Ping(5ms, 0ns), DNSOk(5ms), HTTPStatus(5ms, 204));
  ASSERT_TRUE(heard.WaitFor(2));

  // Ping with latency values but an error, DNS time on a failure: none of it shows.
  PingResult pingErr = Ping(7ms, 1ms);
  pingErr.Error = util::Error("context canceled");
  agg.Update(pingErr, DNSFailed(), HTTPFailed());
  ASSERT_TRUE(heard.WaitFor(3));
  agg.Update(noReply, DNSFailed(), HTTPFailed());  // still offline: logged, not heard

  agg.Update(Ping(9ms, 0ns), DNSOk(5ms), HTTPStatus(5ms, 204));
  ASSERT_TRUE(heard.WaitFor(4));

  const auto items = heard.Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(items[0].copy.Connected);
  EXPECT_EQ(items[0].copy.Level, QualityLevel::Offline);
  EXPECT_FALSE(items[0].copy.Timestamp.IsZero());
  EXPECT_TRUE(items[1].copy.Connected);
  EXPECT_EQ(items[1].copy.Latency, 5ms);
  const QualityReport& off = items[2].copy;
  EXPECT_FALSE(off.Connected);
  EXPECT_EQ(off.Level, QualityLevel::Offline);
  EXPECT_EQ(off.Score, 0);
  EXPECT_EQ(off.Latency, 0ns);
  EXPECT_EQ(off.Jitter, 0ns);
  EXPECT_EQ(off.PacketLoss, 0);
  EXPECT_EQ(off.DNSTime, 0ns);
  EXPECT_EQ(off.TTFB, 0ns);
  EXPECT_FALSE(off.Timestamp.IsZero());
  EXPECT_TRUE(items[3].copy.Connected);
  EXPECT_EQ(items[3].copy.Latency, 9ms);

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i : {0, 1, 3, 4}) EXPECT_EQ(lines[i], "[quality] OFFLINE") << i;
}

TEST(Aggregator, EveryListenerGetsItsOwnCopyOfEveryScoredReport) {
  QualityAggregator agg(nullptr);
  Recorder<QualityReport> first, second;
  agg.OnChange([&](QualityReport r) {
    r.Score = -1;  // a listener may change its copy; nobody else sees it
    first.Add(r);
  });
  agg.OnChange([&](QualityReport r) { second.Add(r); });

  agg.Update(Ping(35ms, 2500us), DNSOk(25ms), HTTPStatus(120ms, 204));
  agg.Update(Ping(35ms, 2500us), DNSOk(25ms), HTTPStatus(120ms, 204));  // unchanged, heard anyway
  ASSERT_TRUE(first.WaitFor(2));
  ASSERT_TRUE(second.WaitFor(2));
  for (const QualityReport& r : second.Items()) EXPECT_EQ(r.Score, 84.925);
  EXPECT_EQ(agg.GetReport().Score, 84.925);
}

// A listener that takes its time still hears every report, in the order of the
// updates, and does not hold up a quick listener or the updates themselves.
TEST(Aggregator, ASlowListenerHearsReportsInOrderAndDelaysOnlyItself) {
  QualityAggregator agg(nullptr);
  Recorder<Duration> slow, quick;
  // The slow listener is held in its first call until the quick one has heard every
  // report (or, so that a fault fails instead of hanging, until a bound well past the
  // quick listener's has passed: then it is let go for good).
  std::atomic<bool> letGo{false};
  agg.OnChange([&](QualityReport r) {
    if (!Eventually([&] { return letGo.load(); }, 20s)) letGo = true;
    slow.Add(r.Latency);
  });
  agg.OnChange([&](QualityReport r) { quick.Add(r.Latency); });

  std::vector<Duration> sent;
  for (int i = 1; i <= 30; ++i) {
    sent.push_back(Duration(i * 1ms));
    agg.Update(Ping(sent.back(), 0ms), DNSOk(5ms), HTTPStatus(20ms, 204));
  }
  EXPECT_TRUE(slow.Items().empty()) << "an update waited for the slow listener";
  const bool quickHeardAll = quick.WaitFor(30, 5s);
  letGo = true;
  ASSERT_TRUE(quickHeardAll) << "the quick listener waited for the slow one";
  ASSERT_TRUE(slow.WaitFor(30));
  EXPECT_EQ(slow.Items(), sent);
  EXPECT_EQ(quick.Items(), sent);
}

// Stop delivers what was already published before it returns; later reports are
// still scored but reach nobody.
TEST(Aggregator, StopDeliversWhatWasPublishedThenNothingMore) {
  QualityAggregator agg(nullptr);
  Recorder<Duration> heard;
  agg.OnChange([&](QualityReport r) {
    std::this_thread::sleep_for(10ms);
    heard.Add(r.Latency);
  });
  for (int i = 1; i <= 5; ++i) agg.Update(Ping(Duration(i * 1ms), 0ms), DNSOk(5ms), HTTPStatus(20ms, 204));
  agg.Stop();
  EXPECT_EQ(heard.Items().size(), 5u);
  agg.Update(Ping(9ms, 0ms), DNSOk(5ms), HTTPStatus(20ms, 204));
  EXPECT_EQ(agg.GetReport().Latency, 9ms);
  EXPECT_FALSE(heard.WaitFor(6, 200ms));
}

// An inline listener hears each published report on the updating task before Update
// returns, after it is in place, in the order the delivery-task listeners hear them
// even when several tasks update at once; one that throws costs neither the next
// listener its report nor the update its result; none is called once Stop returned.
TEST(Aggregator, InlineListenersHearOnTheUpdatingTaskInOrderAndContainFaults) {
  LogCapture log("[quality] inline");
  QualityAggregator agg(nullptr);
  struct Heard {
    Duration latency;
    std::thread::id task;
    bool inPlace;  // GetReport() from inside the listener gave this very report
  };
  std::mutex mu;
  std::vector<Heard> inlineHeard;
  Recorder<Duration> queued;
  int calls = 0;
  agg.OnChange([&](QualityReport r) { queued.Add(r.Latency); });
  agg.OnChangeInline([&](const QualityReport&) {
    ++calls;  // under the aggregator's write lock, as every inline call is
    if (calls == 2) throw std::runtime_error("listener fault");
    if (calls == 3) throw 7;
  });
  agg.OnChangeInline([&](const QualityReport& r) {
    std::lock_guard lock(mu);
    inlineHeard.push_back({r.Latency, std::this_thread::get_id(), agg.GetReport().Timestamp == r.Timestamp});
  });

  const PingResult noReply = Ping(0ns, 0ns, 0);
  agg.Update(noReply, DNSFailed(), HTTPFailed());  // the first report: heard
  agg.Update(noReply, DNSFailed(), HTTPFailed());  // still offline: heard by nobody
  ASSERT_EQ(inlineHeard.size(), 1u) << "an inline listener was not called before Update returned";
  EXPECT_EQ(inlineHeard[0].task, std::this_thread::get_id());
  EXPECT_TRUE(inlineHeard[0].inPlace);
  const auto second = agg.Update(Ping(5ms, 0ms), DNSOk(5ms), HTTPStatus(20ms, 204));
  ASSERT_TRUE(second.has_value()) << "a listener's fault cost the update its result";
  EXPECT_EQ(second->Latency, 5ms);
  agg.Update(Ping(6ms, 0ms), DNSOk(5ms), HTTPStatus(20ms, 204));
  ASSERT_EQ(inlineHeard.size(), 3u) << "a throwing listener kept the next one from its report";
  EXPECT_TRUE(log.Has("listener fault"));
  EXPECT_EQ(log.Lines().size(), 2u);

  // Two tasks at once: every report reaches the inline listener on the task that
  // published it, in the same order as the delivery task hears them.
  std::vector<std::thread> tasks;
  std::vector<std::thread::id> ids(2);
  for (int t = 0; t < 2; ++t) {
    tasks.emplace_back([&, t] {
      ids[t] = std::this_thread::get_id();
      for (int i = 1; i <= 50; ++i) {
        agg.Update(Ping(Duration(t * 1s + i * 1ms), 0ms), DNSOk(5ms), HTTPStatus(20ms, 204));
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  ASSERT_TRUE(queued.WaitFor(103));
  agg.Stop();
  agg.Update(Ping(9ms, 0ms), DNSOk(5ms), HTTPStatus(20ms, 204));  // after Stop: scored, heard by nobody
  EXPECT_EQ(agg.GetReport().Latency, 9ms);

  ASSERT_EQ(inlineHeard.size(), 103u);
  std::vector<Duration> inlineOrder;
  for (std::size_t i = 0; i < inlineHeard.size(); ++i) {
    const Heard& h = inlineHeard[i];
    inlineOrder.push_back(h.latency);
    EXPECT_TRUE(h.inPlace) << i;
    if (i >= 3) {
      EXPECT_EQ(h.task, ids[h.latency >= 1s ? 1 : 0]) << i;
    }
  }
  EXPECT_EQ(inlineOrder, queued.Items());
}

}  // namespace
}  // namespace orvane::quality
