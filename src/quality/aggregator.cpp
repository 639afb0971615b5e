#include "quality/aggregator.hpp"

#include <cmath>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>

#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvane::quality {

namespace {

// One row of a sub-score curve: up to `upTo` (inclusive) the score is
// base - slope * (x - from).
struct CurveRow {
  double upTo, base, slope, from;
};

// Rows are tested from the top with <=; beyond the last row, and for a NaN input,
// which matches no row, the score is 0.
template <std::size_t N>
double score(double x, const CurveRow (&rows)[N]) {
  for (const CurveRow& r : rows) {
    if (x <= r.upTo) return r.slope == 0 ? r.base : r.base - r.slope * (x - r.from);
  }
  return 0;
}

constexpr CurveRow kLatency[] = {
    {20, 100, 0, 0}, {50, 100, 1, 20}, {100, 80, 0.8, 50}, {200, 40, 0.3, 100}, {500, 10, 0.02, 200},
};
constexpr CurveRow kJitter[] = {
    {1, 100, 0, 0}, {5, 100, 5, 1}, {10, 80, 6, 5}, {30, 50, 1.5, 10}, {50, 20, 0.5, 30},
};
constexpr CurveRow kPacketLoss[] = {
    {1, 95, 0, 0}, {2, 80, 0, 0}, {5, 60, 0, 0}, {10, 30, 0, 0},
};
constexpr CurveRow kDNS[] = {
    {10, 100, 0, 0}, {30, 100, 1.5, 10}, {50, 70, 1.5, 30}, {100, 40, 0.6, 50}, {200, 10, 0.05, 100},
};
constexpr CurveRow kTTFB[] = {
    {50, 100, 0, 0}, {100, 100, 0.8, 50}, {200, 60, 0.4, 100}, {500, 20, 0.04, 200}, {1000, 8, 0.01, 500},
};

}  // namespace

double LatencyScore(double ms) { return score(ms, kLatency); }
double JitterScore(double ms) { return score(ms, kJitter); }
double PacketLossScore(double percent) { return percent == 0 ? 100 : score(percent, kPacketLoss); }
double DNSScore(double ms) { return score(ms, kDNS); }
double TTFBScore(double ms) { return score(ms, kTTFB); }

namespace {

// Whole milliseconds, truncated toward zero.
double wholeMillis(Duration d) { return static_cast<double>(d.count() / 1'000'000); }

// Milliseconds with microsecond resolution (truncated to whole microseconds first).
double microMillis(Duration d) { return static_cast<double>(d.count() / 1000) / 1000.0; }

QualityLevel levelFor(double score) {
  if (score >= 80) return QualityLevel::Excellent;
  if (score >= 60) return QualityLevel::Good;
  if (score >= 40) return QualityLevel::Fair;
  if (score >= 20) return QualityLevel::Poor;
  return QualityLevel::Offline;  // below 20, or NaN
}

// The error of a record that failed because this program ran out of something of its
// own (descriptors, memory, tasks); null when none did.
const util::Error* localFailure(const checker::PingResult& ping, const checker::DNSResult& dns,
                                const checker::HTTPResult& http) {
  for (const auto* err : {&ping.Error, &dns.Error, &http.Error}) {
    if (*err && (*err)->Is(util::ErrorKind::LocalResource)) return &**err;
  }
  return nullptr;
}

std::string micros(Duration d) {
  return util::FormatDuration(util::RoundDuration(d, std::chrono::microseconds(1)));
}

}  // namespace

QualityAggregator::QualityAggregator(const config::Manager* cfgMgr) : cfgMgr_(cfgMgr) {}

QualityAggregator::~QualityAggregator() { Stop(); }

std::unique_ptr<QualityAggregator> NewQualityAggregator(const config::Manager* cfgMgr) {
  return std::make_unique<QualityAggregator>(cfgMgr);
}

void QualityAggregator::OnChange(Listener listener) {
  std::unique_lock lock(mu_);
  onChange_.Add(std::move(listener));
}

void QualityAggregator::OnChangeInline(InlineListener listener) {
  std::unique_lock lock(mu_);
  inline_.push_back(std::move(listener));
}

void QualityAggregator::Stop() {
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
  }
  onChange_.Stop();
}

QualityReport QualityAggregator::GetReport() const {
  std::lock_guard lock(reportMu_);
  return report_;
}

void QualityAggregator::setReport(QualityReport r) {
  std::lock_guard lock(reportMu_);
  report_ = std::move(r);
}

config::AppConfig QualityAggregator::getCfg() const {
  return cfgMgr_ != nullptr ? cfgMgr_->Get() : config::DefaultConfig();
}

std::optional<QualityReport> QualityAggregator::Update(const checker::PingResult& ping, const checker::DNSResult& dns, const checker::HTTPResult& http) {
  // Scored, a cycle that could not even try would report an outage that is ours alone.
  if (const util::Error* local = localFailure(ping, dns, http)) {
    util::Logf("[quality] check failed on a local error, report kept: {}", local->Message());
    return std::nullopt;
  }

  std::unique_lock lock(mu_);

  const config::AppConfig cfg = getCfg();
  const bool pingOn = cfg.Checks.Ping;
  const bool dnsOn = cfg.Checks.DNS;
  const bool httpOn = cfg.Checks.HTTP;
  const config::WeightRatios w = cfg.Weights.NormalizeWithChecks(cfg.Checks);

  const bool pingFailed = !pingOn || ping.Received == 0 || ping.Error.has_value();
  const bool dnsFailed = !dnsOn || dns.Error.has_value();
  const bool httpFailed = !httpOn || http.Error.has_value();
  const int enabled = int{pingOn} + int{dnsOn} + int{httpOn};

  if (enabled == 0 || (enabled == 3 && pingFailed && dnsFailed && httpFailed)) {
    // The run's first report is published whatever it is: a run that starts offline
    // must record and alert as a drop would. Later offline cycles only end a
    // connected state.
    const bool publish = report_.Connected || report_.Timestamp.IsZero();
    QualityReport offline;
    offline.Timestamp = util::Time::Now();
    setReport(offline);
    logReport();
    if (publish) notifyChange();
    return offline;
  }

  double latency = 0, jitter = 0, loss = 0, dnsScore = 0, ttfb = 0;
  if (!pingFailed) {
    latency = LatencyScore(wholeMillis(ping.Latency));
    jitter = JitterScore(microMillis(ping.Jitter));
    loss = PacketLossScore(ping.PacketLoss);
  }
  if (!dnsFailed) dnsScore = DNSScore(wholeMillis(dns.ResolveTime));
  if (!httpFailed) ttfb = TTFBScore(wholeMillis(http.TTFB));

  double score = latency * w.Latency / 100 + jitter * w.Jitter / 100 + loss * w.PacketLoss / 100 +
                 dnsScore * w.DNS / 100 + ttfb * w.TTFB / 100;

  // Failures counted among the enabled checks only; disabled ones are not penalised.
  const int failed = int{pingOn && pingFailed} + int{dnsOn && dnsFailed} + int{httpOn && httpFailed};
  if (failed > 0) {
    score = (1 - 0.1 * failed) * score;
    if (score < 0) score = 0;
  }

  // Settings are refused when their weights could overflow, but a NaN score would turn
  // a working connection Offline and could not be published at all.
  if (!std::isfinite(score)) {
    util::Logf("[quality] the weights give a score that is not a number; scoring this cycle 0");
    score = 0;
  }

  QualityReport r;
  r.Level = levelFor(score);
  r.Score = score;
  r.Latency = ping.Latency;
  r.Jitter = ping.Jitter;
  r.PacketLoss = ping.PacketLoss;
  r.DNSTime = dnsOn && dns.Success ? dns.ResolveTime : Duration{0};
  r.TTFB = httpOn && http.Success ? http.TTFB : Duration{0};
  r.Connected = true;
  r.Timestamp = util::Time::Now();
  setReport(r);

  logReport();
  notifyChange();
  return r;
}

void QualityAggregator::logReport() const {
  if (!report_.Connected) {
    util::Log("[quality] OFFLINE");
    return;
  }
  util::Logf("[quality] {} ({}/100) | latency={} jitter={} loss={}% dns={} ttfb={}", report_.Level.String(),
             util::Fixed(report_.Score, 0), micros(report_.Latency), micros(report_.Jitter),
             util::Fixed(report_.PacketLoss, 1), micros(report_.DNSTime), micros(report_.TTFB));
}

void QualityAggregator::notifyChange() const {
  // Under the write lock, so every listener gets the reports in the order in which
  // they were put in place.
  onChange_.Publish(report_);
  if (stopped_) return;
  for (const InlineListener& listener : inline_) {
    // One listener's fault must cost neither the others their report nor the cycle
    // its outcome.
    try {
      listener(report_);
    } catch (const std::exception& e) {
      util::Logf("[quality] inline listener failed: {}", e.what());
    } catch (...) {
      util::Log("[quality] inline listener failed");
    }
  }
}

}  // namespace orvane::quality
