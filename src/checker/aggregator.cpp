/*
 * Turns one round of ping, DNS and HTTP results into a 0–100 score and a quality level. Each
 * measurement passes through a piecewise curve, the curve scores are weighted by the settings'
 * ratios as normalised over the enabled checks, and each failed enabled check cuts the sum by a
 * tenth. The latest report is kept under a shared mutex. Update replaces that report and logs it,
 * then hands every listener registered through OnChange its own copy on a detached thread.
 */
#include "checker/aggregator.hpp"

#include <mutex>
#include <thread>

#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvane::checker {

// Each curve tests the rows' upper bounds from the top with <=, so a NaN input
// matches no row and falls through to 0.

double LatencyScore(double ms) {
  if (ms <= 20) return 100;
  // Linear between rows: 35 ms gives 100 - 15 = 85. This row ends at 80 at 50 ms, where the next
  // row begins, and the chain drops from 4 at 500 ms to 0 beyond it.
  if (ms <= 50) return 100 - (ms - 20);
  if (ms <= 100) return 80 - 0.8 * (ms - 50);
  if (ms <= 200) return 40 - 0.3 * (ms - 100);
  if (ms <= 500) return 10 - 0.02 * (ms - 200);
  return 0;
}

double JitterScore(double ms) {
  if (ms <= 1) return 100;
  if (ms <= 5) return 100 - 5 * (ms - 1);
  if (ms <= 10) return 80 - 6 * (ms - 5);
  if (ms <= 30) return 50 - 1.5 * (ms - 10);
  if (ms <= 50) return 20 - 0.5 * (ms - 30);
  return 0;
}

double PacketLossScore(double percent) {
  // Only exactly zero loss earns 100; 0.3% already falls to 95.
  if (percent == 0) return 100;
  if (percent <= 1) return 95;
  if (percent <= 2) return 80;
  if (percent <= 5) return 60;
  if (percent <= 10) return 30;
  return 0;
}

double DNSScore(double ms) {
  if (ms <= 10) return 100;
  if (ms <= 30) return 100 - 1.5 * (ms - 10);
  if (ms <= 50) return 70 - 1.5 * (ms - 30);
  if (ms <= 100) return 40 - 0.6 * (ms - 50);
  if (ms <= 200) return 10 - 0.05 * (ms - 100);
  return 0;
}

double TTFBScore(double ms) {
  if (ms <= 50) return 100;
  if (ms <= 100) return 100 - 0.8 * (ms - 50);
  if (ms <= 200) return 60 - 0.4 * (ms - 100);
  if (ms <= 500) return 20 - 0.04 * (ms - 200);
  if (ms <= 1000) return 8 - 0.01 * (ms - 500);
  return 0;
}

namespace {

// Whole milliseconds, truncated toward zero.
double wholeMillis(Duration d) { return static_cast<double>(d.count() / 1'000'000); }

// Milliseconds with microsecond resolution (truncated to whole microseconds first).
double microMillis(Duration d) { return static_cast<double>(d.count() / 1000) / 1000.0; }

// Example: 59.9 is Good only at 60, so it is Fair.
QualityLevel levelFor(double score) {
  if (score >= 80) return QualityLevel::Excellent;
  if (score >= 60) return QualityLevel::Good;
  if (score >= 40) return QualityLevel::Fair;
  if (score >= 20) return QualityLevel::Poor;
  return QualityLevel::Offline;  // below 20, or NaN
}

std::string micros(Duration d) {
  return util::FormatDuration(util::RoundDuration(d, std::chrono::microseconds(1)));
}

}  // namespace

QualityAggregator::QualityAggregator(const config::Manager* cfgMgr) : cfgMgr_(cfgMgr) {}

std::unique_ptr<QualityAggregator> NewQualityAggregator(const config::Manager* cfgMgr) {
  return std::make_unique<QualityAggregator>(cfgMgr);
}

void QualityAggregator::OnChange(Listener listener) {
  std::unique_lock lock(mu_);
  onChange_.push_back(std::move(listener));
}

QualityReport QualityAggregator::GetReport() const {
  std::shared_lock lock(mu_);
  return report_;
}

config::AppConfig QualityAggregator::getCfg() const {
  return cfgMgr_ != nullptr ? cfgMgr_->Get() : config::DefaultConfig();
}

void QualityAggregator::Update(const PingResult& ping, const DNSResult& dns, const HTTPResult& http) {
  std::unique_lock lock(mu_);

  const config::AppConfig cfg = getCfg();
  const bool pingOn = cfg.Checks.Ping;
  const bool dnsOn = cfg.Checks.DNS;
  const bool httpOn = cfg.Checks.HTTP;
  const config::WeightRatios w = cfg.Weights.NormalizeWithChecks(cfg.Checks);

  // A disabled check counts as failed so its curve score stays 0; a ping with no reply counts as
  // failed even without an error.
  const bool pingFailed = !pingOn || ping.Received == 0 || ping.Error.has_value();
  const bool dnsFailed = !dnsOn || dns.Error.has_value();
  const bool httpFailed = !httpOn || http.Error.has_value();
  const int enabled = int{pingOn} + int{dnsOn} + int{httpOn};

  // The offline report is sent only on the switch from connected, so repeated offline rounds
  // notify once. With one or two checks enabled and all of them failing, the code goes on below
  // instead: the score is 0 and the level Offline, but Connected stays true.
  if (enabled == 0 || (enabled == 3 && pingFailed && dnsFailed && httpFailed)) {
    const bool wasConnected = report_.Connected;
    report_ = QualityReport{};
    report_.Timestamp = util::Time::Now();
    logReport();
    if (wasConnected) notifyChange();
    return;
  }

  double latency = 0, jitter = 0, loss = 0, dnsScore = 0, ttfb = 0;
  if (!pingFailed) {
    latency = LatencyScore(wholeMillis(ping.Latency));
    // Jitter keeps sub-millisecond precision: 1.5 ms scores 97.5, where whole milliseconds would
    // give 100.
    jitter = JitterScore(microMillis(ping.Jitter));
    loss = PacketLossScore(ping.PacketLoss);
  }
  if (!dnsFailed) dnsScore = DNSScore(wholeMillis(dns.ResolveTime));
  if (!httpFailed) ttfb = TTFBScore(wholeMillis(http.TTFB));

  // Each term is its curve score times its ratio over 100; a curve score of 100 with a ratio of 30
  // adds 30 points.
  double score = latency * w.Latency / 100 + jitter * w.Jitter / 100 + loss * w.PacketLoss / 100 +
                 dnsScore * w.DNS / 100 + ttfb * w.TTFB / 100;

  // Failures counted among the enabled checks only; disabled ones are not penalised.
  const int failed = int{pingOn && pingFailed} + int{dnsOn && dnsFailed} + int{httpOn && httpFailed};
  if (failed > 0) {
    // Example: two failed checks and a sum of 70 give 0.8 × 70 = 56, which is Fair.
    score = (1 - 0.1 * failed) * score;
    if (score < 0) score = 0;
  }

  QualityReport r;
  r.Level = levelFor(score);
  r.Score = score;
  r.Latency = ping.Latency;
  r.Jitter = ping.Jitter;
  r.PacketLoss = ping.PacketLoss;
  // Latency, jitter and loss are copied even when ping failed, but DNS time and TTFB are reported
  // only for an enabled, successful check.
  r.DNSTime = dnsOn && dns.Success ? dns.ResolveTime : Duration{0};
  r.TTFB = httpOn && http.Success ? http.TTFB : Duration{0};
  r.Connected = true;
  r.Timestamp = util::Time::Now();
  report_ = r;

  logReport();
  notifyChange();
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
  for (const Listener& listener : onChange_) {
    // Runs with mu_ still held by Update; a listener that calls GetReport waits on its own thread
    // until Update returns. Listeners may run in any order relative to each other.
    std::thread([listener, report = report_] { listener(report); }).detach();
  }
}

}  // namespace orvane::checker
