/*
 * Names where a cycle's trouble lies from its ping, DNS and HTTP records, its scored report and a
 * gateway verdict. The three failure tests first decide whether each check ran at all, and
 * Diagnose tries its causes in a fixed order before it consults the gateway. GatewayWatch keeps,
 * under its lock, the current gateway address and whether it has ever answered or been left out.
 */
#include "quality/diagnosis.hpp"

#include "util/log.hpp"

namespace orvane::quality {
namespace {

// A run check has sent echoes or set an error, so an all-zero record never fails; Sent=4,
// Received=0 and no error is a failure.
bool pingFailed(const checker::PingResult& p) {
  const bool ran = p.Sent > 0 || p.Error.has_value();
  return ran && (p.Error.has_value() || p.Received == 0);
}

bool dnsFailed(const checker::DNSResult& d) {
  // A set server name or an error marks the check as run even without success.
  const bool ran = d.Success || d.Error.has_value() || !d.Server.empty();
  return ran && !d.Success;
}

bool httpFailed(const checker::HTTPResult& h) {
  const bool ran = h.Success || h.Error.has_value() || !h.URL.empty();
  return ran && !h.Success;
}

}  // namespace

std::string_view WhereName(Where w) {
  switch (w) {
    case Where::None: return "none";
    case Where::DNS: return "dns";
    case Where::HTTP: return "http";
    case Where::Local: return "local";
    case Where::Unknown: return "unknown";
    case Where::Upstream: return "upstream";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

std::optional<Where> ParseWhere(std::string_view name) {
  for (Where w : kAllWheres) {
    if (WhereName(w) == name) return w;
  }
  return std::nullopt;
}

std::string_view WhereWords(Where w) {
  switch (w) {
    case Where::None: return "no trouble";
    case Where::DNS: return "DNS";
    case Where::HTTP: return "the web check";
    case Where::Local: return "your network";
    case Where::Unknown: return "cause unknown";
    case Where::Upstream: return "your provider";
  }
  return "cause unknown";
}

Where Diagnose(const QualityReport& report, const CheckResult& cycle, GatewayVerdict gateway) {
  const bool ping = pingFailed(cycle.Ping), dns = dnsFailed(cycle.DNS), http = httpFailed(cycle.HTTP);
  // Only levels 0 to 2 count; Poor, Offline or a disconnected report never give None.
  const bool fairOrBetter = report.Connected && report.Level.value >= 0 && report.Level.value <= QualityLevel::Fair.value;
  if (fairOrBetter && !ping && !dns && !http) return Where::None;
  if (dns && !ping && !http) return Where::DNS;
  if (http && !ping && !dns) return Where::HTTP;
  // Reached when the ping failed, when both DNS and HTTP failed, or when nothing failed but the
  // level is worse than Fair.
  if (gateway == GatewayVerdict::NoRoute || gateway == GatewayVerdict::Silent) return Where::Local;
  if (gateway == GatewayVerdict::LeftOut || gateway == GatewayVerdict::Off) return Where::Unknown;
  return Where::Upstream;
}

GatewayVerdict GatewayWatch::Observe(const CheckResult& cycle) {
  const checker::GatewayResult& g = cycle.Gateway;
  // Off and NoRoute return before the lock, leaving the remembered state untouched.
  if (g.State == checker::GatewayResult::Kind::Off) return GatewayVerdict::Off;
  if (g.State == checker::GatewayResult::Kind::NoRoute) return GatewayVerdict::NoRoute;
  const bool answered = g.Ping.Received > 0;
  const bool targetAnswered = cycle.Ping.Received > 0;
  bool newlyLeftOut = false;
  GatewayVerdict verdict;
  {
    std::lock_guard lock(mu_);
    // A new address clears both flags, so a new router is judged afresh.
    if (g.Address != address_) {
      address_ = g.Address;
      everAnswered_ = false;
      leftOut_ = false;
    }
    if (answered) {
      everAnswered_ = true;
      leftOut_ = false;
    } else if (!everAnswered_ && targetAnswered && !leftOut_) {
      leftOut_ = true;
      newlyLeftOut = true;
    }
    verdict = answered ? GatewayVerdict::Answered : leftOut_ ? GatewayVerdict::LeftOut : GatewayVerdict::Silent;
  }
  // Logged after the lock is released, so mu_ is not held while writing.
  if (newlyLeftOut) {
    util::Logf("[gateway] {} has not answered an echo while the target did: taken as a router that does not "
               "answer pings, left out of the diagnosis",
               g.Address);
  }
  return verdict;
}

}  // namespace orvane::quality
