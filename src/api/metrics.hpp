#pragma once
// The "/metrics" route: what a Prometheus server scrapes. The latest report's score,
// level and state, the latest cycle's outcome and figures per check (the gateway's
// echoes included) and its diagnosis as gauges in base units, counters of check cycles,
// of checks that ran and failed and of outages, a histogram of echo round trips, and
// the standard process_* figures, in the text
// exposition format 0.0.4. A scrape runs no check.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/router.hpp"
#include "outages/outages.hpp"
#include "quality/report.hpp"

namespace orvane::api {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Upper bounds, in seconds, of the echo round-trip histogram's buckets (+Inf added).
// An echo waits at most a second for its reply.
inline constexpr std::array<double, 11> kRTTBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,   0.25,   0.5,   1,    2.5};

// This process's figures as the standard process_* metrics carry them; each is none
// when the system does not tell.
struct ProcessStats {
  std::optional<double> CPUSeconds;        // user and system time
  std::optional<double> ResidentBytes;
  std::optional<double> VirtualBytes;
  std::optional<double> OpenFDs;
  std::optional<double> MaxFDs;            // the soft limit
  std::optional<double> StartTimeSeconds;  // Unix time
};

// Reads them from getrusage, getrlimit and /proc (memory only, no disk). Any thread.
ProcessStats ReadProcessStats();

// The counters, fed with every check cycle. Thread-safe; the lock is held only to
// add or copy a few numbers.
class Metrics {
 public:
  // Counts one cycle and its checks: a check that ran is one whose record is not all
  // zero; it failed when it got no answer (ping: an error or not one echo answered;
  // DNS and HTTP: no success). A cycle cut short by cancellation measured nothing
  // and is not counted. Called on the task that ran the cycle; never blocks.
  void ObserveCycle(const quality::CheckResult& result);

  // The whole exposition: `report` as gauges, the latest counted cycle's outcome per
  // check and its figures (a check that was off, or a duration of a check that
  // failed, is left out), the counters so far, `process` (a figure that is none is
  // left out), the build's version, and from `totals` the latest cycle's diagnosis
  // (one series per diagnosis) and the outages' counters of this run.
  std::string Render(const quality::QualityReport& report, const ProcessStats& process,
                     const outages::Totals& totals = {}) const;

 private:
  struct CheckCounts {
    std::uint64_t runs = 0;
    std::uint64_t failures = 0;
  };
  // In the order of kCheckNames: ping, dns, http.
  using Checks = std::array<CheckCounts, 3>;
  // What the latest counted cycle measured; none where it did not measure it.
  struct LastCycle {
    std::array<std::optional<bool>, 3> success;  // per check that ran: whether it succeeded
    std::optional<double> latency, jitter;       // seconds, when the ping succeeded
    std::optional<double> loss;                  // 0..1, when the ping ran
    std::optional<double> dns, ttfb;             // seconds, when that check succeeded
    std::optional<double> gatewayLatency;        // seconds, when the gateway answered
    std::optional<double> gatewayLoss;           // 0..1, when the gateway was sent echoes
  };
  struct Histogram {
    std::array<std::uint64_t, kRTTBuckets.size()> buckets{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };

  // Guards cycles_, checks_, last_ and rtt_.
  mutable std::mutex mu_;
  std::uint64_t cycles_ = 0;
  Checks checks_{};
  LastCycle last_;
  Histogram rtt_;
};

// The reply of "/metrics": 200, the exposition of `c.metrics` (zero counters when it
// is null), the aggregator's current report and the totals of `c.outages` (zero, and
// no diagnosis, when it is null); no CORS header. Any method.
void HandleMetrics(Response& res, const Components& c);

}  // namespace orvane::api
