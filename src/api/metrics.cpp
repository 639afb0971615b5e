/*
 * Builds the Prometheus text exposition. ObserveCycle folds each finished check cycle into
 * counters, a snapshot of the latest cycle and a histogram of echo round trips, all under mu_.
 * Render copies that state under the lock and then, without it, writes everything through Writer
 * into one string: the report, the outage totals and the process figures. ReadProcessStats gathers
 * the process figures from system calls and /proc on each scrape; only the start time is computed
 * once. HandleMetrics ties this to the route and falls back to a static, empty Metrics when none
 * is configured.
 */
#include "api/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "orvane/version.hpp"

namespace orvane::api {

namespace {

// Indices here match checks_, LastCycle::success and the outcome table in ObserveCycle; the names
// become the check label values.
constexpr std::array<std::string_view, 3> kCheckNames = {"ping", "dns", "http"};
// Compared with report.Level.String(); a level whose string is none of these leaves every series
// at 0.
constexpr std::array<std::string_view, 5> kLevelNames = {"Excellent", "Good", "Fair", "Poor", "Offline"};

// A sample value as the exposition format writes it: shortest round-trip decimal,
// NaN and the infinities by name.
std::string sampleValue(double v) {
  // Checked first because fmt would spell these in lower case.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // fmt's default for a double is the shortest text that reads back to the same value, so 0.0025
  // is written as 0.0025.
  return fmt::format("{}", v);
}

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  // Escapes only lengthen the text, so the input size is a lower bound on the output size.
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else if (ch == '\n') out += "\\n";
    else out += ch;
  }
  return out;
}

// A fractional count of seconds; for example, 1500 ms becomes 1.5.
double seconds(util::Duration d) { return std::chrono::duration<double>(d).count(); }

// Accumulates the whole exposition in out_; Take moves it out, so it is called once, at the end.
class Writer {
 public:
  // The HELP and TYPE lines that open a family.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    // HELP comes before TYPE, and each repeats the family name.
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // One sample; `labels` already written as `key="value",...` or empty.
  void Sample(std::string_view name, std::string_view labels, double value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, sampleValue(value));
    } else {
      // Doubled braces are literal braces in fmt: name x, labels check="ping" and value 1 give
      // x{check="ping"} 1.
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, sampleValue(value));
    }
  }
  // Counters go through this integer overload, so values above 2^53 are written exactly rather
  // than rounded through a double.
  void Sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  // A family of one unlabelled sample.
  void Single(std::string_view name, std::string_view type, std::string_view help, double value) {
    Family(name, type, help);
    Sample(name, "", value);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Field `index` (1-based, as proc(5) numbers them) of /proc/self/stat; the command
// name in field 2 may hold blanks and parentheses, so fields are counted after its
// last ')'.
std::optional<std::uint64_t> selfStatField(int index) {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The first token after ')' is field 3, so the loop reads index-2 tokens; for index 22 it reads
  // 20 and keeps the last. An index below 3 reads nothing and leaves field empty, stoull throws,
  // and the result is none.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= index; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// /proc/self/stat counts the start in clock ticks of boot time; the boot clock turns
// it into an age, and the wall clock into a Unix time, without reading /proc/stat
// (which a service sandbox may hide).
std::optional<double> startTimeSeconds() {
  // Clock ticks per second, the unit of field 22.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const auto start = selfStatField(22);
  timespec boot{}, wall{};
  // Any failure, whether the tick rate, the stat field or either clock, gives none rather than a
  // partial figure.
  if (ticks <= 0 || !start || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0) {
    return std::nullopt;
  }
  const auto secs = [](const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
  // For example, booted 1000 s ago, started at tick 25000 with 100 ticks per second: start 250 s
  // after boot, so age is 750 s.
  const double age = secs(boot) - static_cast<double>(*start) / static_cast<double>(ticks);
  // Truncated to hundredths: 12.3456 becomes 12.34.
  return std::floor((secs(wall) - age) * 100) / 100;
}

std::optional<double> openFDs() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries and any other name starting with a dot.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  rusage usage{};
  // If getrusage fails, CPUSeconds stays none and is left out of the exposition.
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    s.CPUSeconds = tv(usage.ru_utime) + tv(usage.ru_stime);
  }
  {
    // Closed before the descriptors are counted, which it would otherwise be one of.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t sizePages = 0, residentPages = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    // The first two fields of statm are the total and resident sizes in pages; a failed read
    // leaves both none.
    if (page > 0 && (statm >> sizePages >> residentPages)) {
      s.VirtualBytes = static_cast<double>(sizePages) * static_cast<double>(page);
      s.ResidentBytes = static_cast<double>(residentPages) * static_cast<double>(page);
    }
  }
  s.OpenFDs = openFDs();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // An unlimited soft limit becomes +Inf, which sampleValue writes as "+Inf".
    s.MaxFDs = lim.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(lim.rlim_cur);
  }
  // Fixed for the life of the process.
  static const std::optional<double> start = startTimeSeconds();
  // The static is initialised once on the first call, and C++ makes that initialisation
  // thread-safe, so later scrapes reuse the value.
  s.StartTimeSeconds = start;
  return s;
}

void Metrics::ObserveCycle(const quality::CheckResult& result) {
  // Returns before taking the lock, so a canceled cycle changes neither the counters nor the
  // snapshot of the latest cycle.
  if (result.Canceled()) return;
  const auto& p = result.Ping;
  const auto& d = result.DNS;
  const auto& h = result.HTTP;
  // {ran, failed} per check, in the order of kCheckNames.
  const std::array<std::array<bool, 2>, 3> outcome = {{
      {p.Sent > 0 || p.Error.has_value(), p.Error.has_value() || p.Received == 0},
      {!d.Server.empty() || d.Error.has_value() || d.Success, !d.Success},
      {!h.URL.empty() || h.Error.has_value() || h.Success, !h.Success},
  }};

  // Built outside the lock so that the lock covers only the copy and the counter updates.
  LastCycle last;
  for (std::size_t i = 0; i < outcome.size(); ++i) {
    // A check that did not run keeps success as none, so its series is omitted from the gauges.
    if (outcome[i][0]) last.success[i] = !outcome[i][1];
  }
  // Set only when the ping ran, so loss is present exactly when ping was on.
  if (last.success[0]) {
    // No echo back is a total loss, whatever else ended the run.
    last.loss = p.Received == 0 ? 1.0 : p.PacketLoss / 100;
    // Latency and jitter only on success, when at least one echo came back.
    if (*last.success[0]) {
      last.latency = seconds(p.Latency);
      last.jitter = seconds(p.Jitter);
    }
  }
  if (result.Gateway.State == checker::GatewayResult::Kind::Probed) {
    const auto& g = result.Gateway.Ping;
    // PacketLoss is a percentage: 25 becomes 0.25.
    last.gatewayLoss = g.Received == 0 ? 1.0 : g.PacketLoss / 100;
    if (g.Received > 0) last.gatewayLatency = seconds(g.Latency);
  }
  // value_or(false) skips both a check that was off and one that failed.
  if (last.success[1].value_or(false)) last.dns = seconds(d.ResolveTime);
  if (last.success[2].value_or(false)) last.ttfb = seconds(h.TTFB);

  std::lock_guard lock(mu_);
  ++cycles_;
  // Replaced whole, so a check that was off this cycle drops out of the gauges even if it ran
  // before.
  last_ = last;
  for (std::size_t i = 0; i < outcome.size(); ++i) {
    if (!outcome[i][0]) continue;
    ++checks_[i].runs;
    if (outcome[i][1]) ++checks_[i].failures;
  }
  for (const auto rtt : p.RTTs) {
    const double s = seconds(rtt);
    // Each round trip lands in the first bucket whose bound is at least its value: 0.003 s goes to
    // the 0.005 bucket. A round trip above 2.5 s matches no bucket but still adds to count and
    // sum.
    for (std::size_t b = 0; b < kRTTBuckets.size(); ++b) {
      if (s <= kRTTBuckets[b]) {
        ++rtt_.buckets[b];
        break;
      }
    }
    ++rtt_.count;
    rtt_.sum += s;
  }
}

// Snapshots the shared state under the lock, then formats with the lock released, so a scrape
// never holds up ObserveCycle while it writes.
std::string Metrics::Render(const quality::QualityReport& report, const ProcessStats& process,
                            const outages::Totals& totals) const {
  std::uint64_t cycles;
  Checks checks;
  LastCycle last;
  Histogram rtt;
  {
    std::lock_guard lock(mu_);
    cycles = cycles_;
    checks = checks_;
    last = last_;
    rtt = rtt_;
  }
  // A value that is none omits the whole family, HELP and TYPE included.
  const auto optional = [](Writer& w, std::string_view name, std::string_view type, std::string_view help,
                           const std::optional<double>& v) {
    if (v) w.Single(name, type, help, *v);
  };

  Writer w;
  w.Single("orvane_quality_score", "gauge", "Score of the latest report, 0 to 100.", report.Score);
  w.Family("orvane_quality_level", "gauge", "Level of the latest report: 1 for its level, 0 for the others.");
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    w.Sample("orvane_quality_level", fmt::format("level=\"{}\"", kLevelNames[i]),
             report.Level.String() == kLevelNames[i] ? 1.0 : 0.0);
  }
  w.Single("orvane_connected", "gauge", "1 when the latest report found the connection up, else 0.",
           report.Connected ? 1 : 0);
  // The family is written only if at least one check ran, so no HELP and TYPE appear without a
  // sample.
  if (std::any_of(last.success.begin(), last.success.end(), [](const auto& v) { return v.has_value(); })) {
    w.Family("orvane_check_success", "gauge",
             "1 when the check succeeded in the latest cycle, 0 when it failed; absent for a check that was off.");
    for (std::size_t i = 0; i < kCheckNames.size(); ++i) {
      if (last.success[i]) {
        w.Sample("orvane_check_success", fmt::format("check=\"{}\"", kCheckNames[i]), *last.success[i] ? 1.0 : 0.0);
      }
    }
  }
  optional(w, "orvane_latency_seconds", "gauge",
           "Mean echo round trip of the latest cycle; absent when no echo was answered or ping was off.",
           last.latency);
  optional(w, "orvane_jitter_seconds", "gauge",
           "Echo jitter of the latest cycle; absent when no echo was answered or ping was off.", last.jitter);
  optional(w, "orvane_packet_loss_ratio", "gauge",
           "Share of echoes lost in the latest cycle, 0 to 1 (1 when none came back); absent when ping was off.",
           last.loss);
  optional(w, "orvane_dns_seconds", "gauge", "DNS lookup time of the latest cycle; absent when it failed or was off.",
           last.dns);
  optional(w, "orvane_ttfb_seconds", "gauge",
           "Time to the HTTP response headers in the latest cycle; absent when it failed or was off.", last.ttfb);
  optional(w, "orvane_gateway_latency_seconds", "gauge",
           "Mean echo round trip to the default gateway in the latest cycle; absent when it answered none.",
           last.gatewayLatency);
  optional(w, "orvane_gateway_packet_loss_ratio", "gauge",
           "Share of echoes to the default gateway lost in the latest cycle, 0 to 1; absent without a gateway.",
           last.gatewayLoss);
  w.Family("orvane_diagnosis", "gauge",
           "Where the latest cycle's trouble lies: 1 for its diagnosis, 0 for the others (all 0 before the first).");
  // One-hot: only the diagnosis equal to totals.Current gets 1.
  for (const quality::Where where : quality::kAllWheres) {
    w.Sample("orvane_diagnosis", fmt::format("where=\"{}\"", quality::WhereName(where)),
             totals.Current == where ? 1.0 : 0.0);
  }
  // A zero timestamp is written as 0; otherwise seconds and nanoseconds are joined into a
  // fractional Unix time.
  w.Single("orvane_last_report_timestamp_seconds", "gauge",
           "Unix time at which the latest report was computed; 0 before the first.",
           report.Timestamp.IsZero()
               ? 0.0
               : static_cast<double>(report.Timestamp.sec) + static_cast<double>(report.Timestamp.nsec) / 1e9);

  w.Family("orvane_check_cycles_total", "counter", "Check cycles completed (cycles cut short by a stop are not counted).");
  w.Sample("orvane_check_cycles_total", "", cycles);
  w.Family("orvane_checks_total", "counter", "Checks run, per check.");
  for (std::size_t i = 0; i < kCheckNames.size(); ++i) {
    w.Sample("orvane_checks_total", fmt::format("check=\"{}\"", kCheckNames[i]), checks[i].runs);
  }
  w.Family("orvane_check_failures_total", "counter",
           "Checks that got no answer, per check (ping: no echo answered).");
  for (std::size_t i = 0; i < kCheckNames.size(); ++i) {
    w.Sample("orvane_check_failures_total", fmt::format("check=\"{}\"", kCheckNames[i]), checks[i].failures);
  }
  w.Family("orvane_outages_total", "counter", "Outages ended in this run, by the diagnosis seen most often in each.");
  for (const quality::Where where : quality::kAllWheres) {
    w.Sample("orvane_outages_total", fmt::format("where=\"{}\"", quality::WhereName(where)),
             totals.Ended[static_cast<std::size_t>(where)]);
  }
  w.Family("orvane_outage_seconds_total", "counter", "Seconds spent in outages in this run, counted cycle by cycle.");
  w.Sample("orvane_outage_seconds_total", "", totals.Seconds);

  w.Family("orvane_ping_rtt_seconds", "histogram", "Round trip of each answered echo.");
  // Buckets are stored per bucket and summed here into the cumulative form: stored counts 3, 0 and
  // 2 give 3, 3 and 5 for le 0.001, 0.0025 and 0.005.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < kRTTBuckets.size(); ++b) {
    cumulative += rtt.buckets[b];
    w.Sample("orvane_ping_rtt_seconds_bucket", fmt::format("le=\"{}\"", sampleValue(kRTTBuckets[b])), cumulative);
  }
  // The +Inf bucket equals count, which also includes round trips above the last bound.
  w.Sample("orvane_ping_rtt_seconds_bucket", "le=\"+Inf\"", rtt.count);
  w.Sample("orvane_ping_rtt_seconds_sum", "", rtt.sum);
  w.Sample("orvane_ping_rtt_seconds_count", "", rtt.count);

  w.Family("orvane_build_info", "gauge", "Always 1; the labels name the running build.");
  // Build strings are escaped because they go into label values.
  w.Sample("orvane_build_info",
           fmt::format("version=\"{}\",revision=\"{}\"", labelValue(build::kVersion), labelValue(build::kRevision)),
           1.0);

  optional(w, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           process.CPUSeconds);
  optional(w, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.ResidentBytes);
  optional(w, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", process.VirtualBytes);
  optional(w, "process_open_fds", "gauge", "Number of open file descriptors.", process.OpenFDs);
  optional(w, "process_max_fds", "gauge", "Maximum number of open file descriptors.", process.MaxFDs);
  optional(w, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           process.StartTimeSeconds);
  return w.Take();
}

void HandleMetrics(Response& res, const Components& c) {
  // A function-local static that is never fed, so a server without metrics still renders zero
  // counters and empty gauges.
  static const Metrics none;
  const Metrics& m = c.metrics != nullptr ? *c.metrics : none;
  res.result(http::status::ok);
  res.set(http::field::content_type, kMetricsContentType);
  // The aggregator is dereferenced without a check; the process figures are read anew on every
  // scrape.
  res.body() = m.Render(c.aggregator->GetReport(), ReadProcessStats(),
                        c.outages != nullptr ? c.outages->GetTotals() : outages::Totals{});
}

}  // namespace orvane::api
