// The "/metrics" exposition: counting cycles and checks, the histogram's buckets, the
// gauges' units, the gateway's figures, the diagnosis and outage series, and the
// reply's headers.

#include "api/metrics.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "outages/outages.hpp"
#include "quality/aggregator.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// Unix time at which this program built its statics, moments after it started.
const double gProgramStatics =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Every sample line of an exposition, "name{labels}" -> value text; comment lines
// are checked to precede their family.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

checker::PingResult pingAnswered(std::vector<util::Duration> rtts, std::int64_t sent = 4) {
  checker::PingResult p;
  p.Sent = sent;
  p.Received = static_cast<std::int64_t>(rtts.size());
  p.RTTs = std::move(rtts);
  return p;
}

checker::DNSResult dns(bool ok) {
  checker::DNSResult d;
  d.Server = "127.0.0.1:53";
  d.Success = ok;
  if (!ok) d.Error = util::Error("timeout");
  return d;
}

checker::HTTPResult http(bool ok) {
  checker::HTTPResult h;
  h.URL = "http://127.0.0.1/";
  h.Success = ok;
  if (!ok) h.Error = util::Error("connection refused");
  return h;
}

TEST(Metrics, CountsChecksThatRanAndThoseThatFailed) {
  Metrics m;
  quality::CheckResult healthy{pingAnswered({1ms, 2ms, 3ms, 4ms}), dns(true), http(true), {}};
  quality::CheckResult allLost{pingAnswered({}), dns(false), http(false), {}};
  checker::PingResult unresolved;
  unresolved.Error = util::Error("resolve x: no such host");
  // Only ping enabled: DNS and HTTP records stay all zero and did not run.
  quality::CheckResult pingOnly{unresolved, {}, {}, {}};
  // Cut short by a stop: measured nothing, counted nowhere.
  quality::CheckResult canceled{pingAnswered({1ms}), dns(true), http(true), {}};
  canceled.HTTP.Error = util::Canceled();

  for (const auto* r : {&healthy, &allLost, &pingOnly, &canceled}) m.ObserveCycle(*r);

  const auto s = samples(m.Render({}, {}));
  const std::map<std::string, std::string> want = {
      {"orvane_check_cycles_total", "3"},
      {R"(orvane_checks_total{check="ping"})", "3"},
      {R"(orvane_checks_total{check="dns"})", "2"},
      {R"(orvane_checks_total{check="http"})", "2"},
      {R"(orvane_check_failures_total{check="ping"})", "2"},
      {R"(orvane_check_failures_total{check="dns"})", "1"},
      {R"(orvane_check_failures_total{check="http"})", "1"},
      // The canceled cycle's echo is not a round trip, and the latest figures are still
      // those of the ping-only cycle before it.
      {"orvane_ping_rtt_seconds_count", "4"},
      {R"(orvane_check_success{check="ping"})", "0"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(s.at(key), value) << key;
  EXPECT_EQ(s.count(R"(orvane_check_success{check="dns"})"), 0u);
}

TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
  Metrics m;
  // On a bound counts in that bucket; past the last finite bound only in +Inf.
  m.ObserveCycle({pingAnswered({500us, 1ms, 7ms, 3s}), {}, {}, {}});
  const auto s = samples(m.Render({}, {}));
  // Every bucket the exposition has, each counting the echoes up to its bound.
  const std::map<std::string, std::string> want = {
      {R"(orvane_ping_rtt_seconds_bucket{le="0.001"})", "2"},
      {R"(orvane_ping_rtt_seconds_bucket{le="0.0025"})", "2"},
      {R"(orvane_ping_rtt_seconds_bucket{le="0.005"})", "2"},
      {R"(orvane_ping_rtt_seconds_bucket{le="0.01"})", "3"},
      {R"(orvane_ping_rtt_seconds_bucket{le="0.025"})", "3"},
      {R"(orvane_ping_rtt_seconds_bucket{le="0.05"})", "3"},
      {R"(orvane_ping_rtt_seconds_bucket{le="0.1"})", "3"},
      {R"(orvane_ping_rtt_seconds_bucket{le="0.25"})", "3"},
      {R"(orvane_ping_rtt_seconds_bucket{le="0.5"})", "3"},
      {R"(orvane_ping_rtt_seconds_bucket{le="1"})", "3"},
      {R"(orvane_ping_rtt_seconds_bucket{le="2.5"})", "3"},
      {R"(orvane_ping_rtt_seconds_bucket{le="+Inf"})", "4"},
      {"orvane_ping_rtt_seconds_count", "4"},
  };
  std::map<std::string, std::string> got;
  for (const auto& [key, value] : s) {
    if (key.starts_with("orvane_ping_rtt_seconds_bucket") || key == "orvane_ping_rtt_seconds_count") got[key] = value;
  }
  EXPECT_EQ(got, want);
  EXPECT_NEAR(std::stod(s.at("orvane_ping_rtt_seconds_sum")), 3.0085, 1e-9);
}

// The report's score, level, state and time; its averaged durations are not exported,
// since the per-check gauges carry the latest cycle's own figures.
TEST(Metrics, ReportGaugesInBaseUnitsWithOneSeriesPerLevel) {
  quality::QualityReport r;
  r.Level = quality::QualityLevel::Fair;
  r.Score = 47.25;
  r.Latency = 23500us;
  r.Jitter = 1500us;
  r.PacketLoss = 25;
  r.DNSTime = 12ms;
  r.TTFB = 1500ms;
  r.Connected = true;
  r.Timestamp.sec = 1700000000;
  r.Timestamp.nsec = 500000000;
  ProcessStats p;
  p.ResidentBytes = 1048576;
  const std::string text = Metrics().Render(r, p);
  const auto s = samples(text);
  const std::map<std::string, std::string> want = {
      {"orvane_quality_score", "47.25"},
      {"orvane_connected", "1"},
      {"orvane_last_report_timestamp_seconds", "1700000000.5"},
      {"process_resident_memory_bytes", "1048576"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(s.at(key), value) << key;
  // One series for each of the five levels, 1 for `current` alone.
  const auto levelSeries = [](std::string_view current) {
    std::map<std::string, std::string> out;
    for (const std::string_view level : {"Excellent", "Good", "Fair", "Poor", "Offline"}) {
      out["orvane_quality_level{level=\"" + std::string(level) + "\"}"] = level == current ? "1" : "0";
    }
    return out;
  };
  const auto levels = [](const std::map<std::string, std::string>& all) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : all) {
      if (key.starts_with("orvane_quality_level")) out[key] = value;
    }
    return out;
  };
  EXPECT_EQ(levels(s), levelSeries("Fair"));
  for (const char* name : {"orvane_latency_seconds", "orvane_jitter_seconds", "orvane_packet_loss_ratio",
                           "orvane_dns_seconds", "orvane_ttfb_seconds"}) {
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  }
  // A figure the system did not give is left out, HELP and TYPE included.
  EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
  EXPECT_NE(text.find("# TYPE orvane_quality_level gauge\norvane_quality_level{"), std::string::npos);

  // The initial report: no timestamp yet, and a NaN score written by name.
  quality::QualityReport initial;
  initial.Score = std::nan("");
  const auto s0 = samples(Metrics().Render(initial, {}));
  EXPECT_EQ(s0.at("orvane_last_report_timestamp_seconds"), "0");
  EXPECT_EQ(s0.at("orvane_quality_score"), "NaN");
  EXPECT_EQ(levels(s0), levelSeries("Offline"));
}

// The latest cycle's figures: an outcome per check that ran, the loss the echoes gave,
// and no duration from a check that failed or was off.
TEST(Metrics, LatestCycleFiguresPerCheck) {
  checker::PingResult partial = pingAnswered({20ms, 27ms, 23500us});
  partial.Latency = 23500us;
  partial.Jitter = 1500us;
  partial.PacketLoss = 25;
  checker::DNSResult dnsOk = dns(true);
  dnsOk.ResolveTime = 12ms;
  checker::HTTPResult httpOk = http(true);
  httpOk.TTFB = 1500ms;

  checker::PingResult allLost = pingAnswered({});
  allLost.PacketLoss = 100;
  // Ended by an error before any echo went out: the checker's loss figure says 0.
  checker::PingResult unresolved;
  unresolved.Error = util::Error("resolve x: no such host");

  const std::string absent = "absent";
  struct Case {
    const char* name;
    quality::CheckResult cycle;
    std::map<std::string, std::string> want;  // "absent": no such sample at all
  };
  const Case cases[] = {
      {"partial loss, all succeeded",
       {partial, dnsOk, httpOk, {}},
       {{R"(orvane_check_success{check="ping"})", "1"},
        {R"(orvane_check_success{check="dns"})", "1"},
        {R"(orvane_check_success{check="http"})", "1"},
        {"orvane_latency_seconds", "0.0235"},
        {"orvane_jitter_seconds", "0.0015"},
        {"orvane_packet_loss_ratio", "0.25"},
        {"orvane_dns_seconds", "0.012"},
        {"orvane_ttfb_seconds", "1.5"}}},
      {"total outage",
       {allLost, dns(false), http(false), {}},
       {{R"(orvane_check_success{check="ping"})", "0"},
        {R"(orvane_check_success{check="dns"})", "0"},
        {R"(orvane_check_success{check="http"})", "0"},
        {"orvane_packet_loss_ratio", "1"},
        {"orvane_latency_seconds", absent},
        {"orvane_jitter_seconds", absent},
        {"orvane_dns_seconds", absent},
        {"orvane_ttfb_seconds", absent}}},
      {"ping alone, failed early; DNS and HTTP off",
       {unresolved, {}, {}, {}},
       {{R"(orvane_check_success{check="ping"})", "0"},
        {"orvane_packet_loss_ratio", "1"},
        {R"(orvane_check_success{check="dns"})", absent},
        {R"(orvane_check_success{check="http"})", absent},
        {"orvane_dns_seconds", absent}}},
      {"ping off",
       {{}, dnsOk, http(false), {}},
       {{R"(orvane_check_success{check="ping"})", absent},
        {"orvane_packet_loss_ratio", absent},
        {"orvane_latency_seconds", absent},
        {R"(orvane_check_success{check="dns"})", "1"},
        {R"(orvane_check_success{check="http"})", "0"},
        {"orvane_dns_seconds", "0.012"},
        {"orvane_ttfb_seconds", absent}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    // Only the latest cycle counts.
    m.ObserveCycle({partial, dnsOk, httpOk, {}});
    m.ObserveCycle(c.cycle);
    const auto s = samples(m.Render({}, {}));
    for (const auto& [key, value] : c.want) {
      if (value == absent) {
        EXPECT_EQ(s.count(key), 0u) << key;
      } else {
        ASSERT_EQ(s.count(key), 1u) << key;
        EXPECT_EQ(s.at(key), value) << key;
      }
    }
  }

  // Before the first cycle nothing was measured: none of these series exist yet.
  const std::string text = Metrics().Render({}, {});
  for (const char* name : {"orvane_check_success", "orvane_latency_seconds", "orvane_packet_loss_ratio",
                           "orvane_dns_seconds", "orvane_ttfb_seconds"}) {
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  }
}

TEST(Metrics, GatewayFiguresOfTheLatestCycle) {
  checker::GatewayResult answered{checker::GatewayResult::Kind::Probed, "127.0.0.1", pingAnswered({2ms, 4ms, 3ms})};
  answered.Ping.Latency = 3ms;
  answered.Ping.PacketLoss = 25;
  const checker::GatewayResult silent{checker::GatewayResult::Kind::Probed, "127.0.0.1", pingAnswered({})};
  const checker::GatewayResult noRoute{checker::GatewayResult::Kind::NoRoute, "", {}};
  const checker::GatewayResult off{};
  const struct {
    const char* name;
    checker::GatewayResult gateway;
    std::optional<std::string> latency, loss;
  } cases[] = {
      {"answered", answered, "0.003", "0.25"},
      // No echo back is a total loss, and no round trip to report.
      {"none answered", silent, std::nullopt, "1"},
      {"no default route", noRoute, std::nullopt, std::nullopt},
      {"off", off, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Metrics m;
    // A cycle with a gateway first, so that a later one without must remove its figures.
    m.ObserveCycle({pingAnswered({1ms}), dns(true), http(true), answered});
    quality::CheckResult r{pingAnswered({1ms}), dns(true), http(true), c.gateway};
    m.ObserveCycle(r);
    const auto s = samples(m.Render({}, {}));
    const auto value = [&](const char* name) -> std::optional<std::string> {
      const auto it = s.find(name);
      if (it == s.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(value("orvane_gateway_latency_seconds"), c.latency) << c.name;
    EXPECT_EQ(value("orvane_gateway_packet_loss_ratio"), c.loss) << c.name;
  }
}

TEST(Metrics, DiagnosisAndOutagesFromTheTotals) {
  const char* const wheres[] = {"none", "dns", "http", "local", "unknown", "upstream"};
  const auto key = [](const char* name, const char* where) {
    return std::string(name) + "{where=\"" + where + "\"}";
  };
  Metrics m;
  // Before any cycle: every diagnosis 0, no outage.
  auto s = samples(m.Render({}, {}));
  for (const char* w : wheres) {
    EXPECT_EQ(s[key("orvane_diagnosis", w)], "0") << w;
    EXPECT_EQ(s[key("orvane_outages_total", w)], "0") << w;
  }
  EXPECT_EQ(s["orvane_outage_seconds_total"], "0");

  // Three cycles offline, first seen upstream and then twice on the local network, then
  // a good one whose diagnosis is DNS: one outage of 90 seconds ended, counted under
  // the local network, where it was seen most, not where it was seen first.
  outages::OutageLog log("");
  const util::Time t0{1767225600, 0, 0};
  const util::Duration period = 30s;
  log.Record({t0, quality::QualityLevel::Offline, 0, false, quality::Where::Upstream, period});
  log.Record({t0.Add(30s), quality::QualityLevel::Offline, 0, false, quality::Where::Local, period});
  log.Record({t0.Add(60s), quality::QualityLevel::Offline, 0, false, quality::Where::Local, period});
  log.Record({t0.Add(90s), quality::QualityLevel::Good, 80, true, quality::Where::DNS, period});
  s = samples(m.Render({}, {}, log.GetTotals()));
  for (const char* w : wheres) {
    EXPECT_EQ(s[key("orvane_diagnosis", w)], std::string_view(w) == "dns" ? "1" : "0") << w;
    EXPECT_EQ(s[key("orvane_outages_total", w)], std::string_view(w) == "local" ? "1" : "0") << w;
  }
  EXPECT_EQ(s["orvane_outage_seconds_total"], "90");
}

// Each figure follows what this process does: memory mapped and touched here, the
// descriptors open as fcntl finds them, a soft limit set here, the CPU time as this
// process's own clock reads it, and a start just before this program's first statics.
TEST(Metrics, ProcessFiguresOfThisProcess) {
  const ProcessStats before = ReadProcessStats();
  ASSERT_TRUE(before.ResidentBytes && before.VirtualBytes && before.OpenFDs && before.MaxFDs &&
              before.StartTimeSeconds && before.CPUSeconds);
  EXPECT_GE(*before.VirtualBytes, *before.ResidentBytes);

  constexpr std::size_t kBlock = std::size_t{64} << 20;
  void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  std::memset(block, 1, kBlock);
  const ProcessStats mapped = ReadProcessStats();
  ::munmap(block, kBlock);
  EXPECT_GE(*mapped.VirtualBytes - *before.VirtualBytes, static_cast<double>(kBlock));
  EXPECT_GE(*mapped.ResidentBytes - *before.ResidentBytes, static_cast<double>(kBlock - (std::size_t{4} << 20)));

  std::vector<int> extra;
  for (int i = 0; i < 5; ++i) extra.push_back(::dup(2));
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  int open = 0;
  const int highest = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 16));
  for (int fd = 0; fd < highest; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  const ProcessStats opened = ReadProcessStats();
  for (int fd : extra) ::close(fd);
  EXPECT_EQ(*opened.OpenFDs, open);
  EXPECT_EQ(*opened.OpenFDs - *before.OpenFDs, 5);

  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= 1000) {
    rlimit lower = lim;
    lower.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    const ProcessStats limited = ReadProcessStats();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(*limited.MaxFDs, 1000);
  }

  // Spin until this process has used a twentieth of a second more.
  const auto cpuClock = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double spinFrom = cpuClock();
  volatile std::uint64_t spin = 0;
  while (cpuClock() < spinFrom + 0.05) spin = spin + 1;
  const ProcessStats busy = ReadProcessStats();
  const double spinTo = cpuClock();
  // getrusage gives microseconds, cut short.
  EXPECT_GE(*busy.CPUSeconds, spinFrom + 0.05 - 2e-6);
  EXPECT_LE(*busy.CPUSeconds, spinTo);

  // The start is given to a hundredth of a second; a loaded machine may take a while
  // from the exec to the first static.
  EXPECT_LE(*before.StartTimeSeconds, gProgramStatics + 0.01);
  EXPECT_GE(*before.StartTimeSeconds, gProgramStatics - 10);
}

TEST(Metrics, RouteRepliesInTheTextFormatWithoutCORS) {
  quality::QualityAggregator agg(nullptr);
  Metrics m;
  Request req;
  req.method(http::verb::get);
  req.target("/metrics");
  const Response res = HandleRequest(req, Components{&agg, nullptr, nullptr, nullptr, nullptr, &m}, util::Context::Background());
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], kMetricsContentType);
  EXPECT_EQ(res.count(http::field::access_control_allow_origin), 0u);
  EXPECT_EQ(ModeOf(req), RouteMode::Inline);
  EXPECT_EQ(samples(res.body()).at("orvane_check_cycles_total"), "0");
  EXPECT_NE(res.body().find("process_start_time_seconds"), std::string::npos);

  // The outage log's totals reach the exposition.
  outages::OutageLog log("");
  log.Record({util::Time{1767225600, 0, 0}, quality::QualityLevel::Offline, 0, false, quality::Where::Upstream, 30s});
  const Response withLog =
      HandleRequest(req, Components{&agg, nullptr, nullptr, nullptr, nullptr, &m, &log}, util::Context::Background());
  EXPECT_EQ(samples(withLog.body()).at("orvane_diagnosis{where=\"upstream\"}"), "1");
}

}  // namespace
}  // namespace orvane::api
