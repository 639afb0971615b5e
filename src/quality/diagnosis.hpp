#pragma once
// Where a cycle's trouble lies: this machine's own network, the provider past the
// router, the DNS check alone or the web check alone, read from the cycle's records,
// its report and the default gateway's echoes.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quality/report.hpp"

namespace orvane::quality {

enum class Where { None, DNS, HTTP, Local, Unknown, Upstream };

// Every value, in the order above.
inline constexpr std::array<Where, 6> kAllWheres = {Where::None,  Where::DNS,     Where::HTTP,
                                                    Where::Local, Where::Unknown, Where::Upstream};

// "none", "dns", "http", "local", "unknown", "upstream".
std::string_view WhereName(Where w);
// The value of a WhereName; none for any other text.
std::optional<Where> ParseWhere(std::string_view name);
// In words for people: "no trouble", "DNS", "the web check", "your network",
// "cause unknown", "your provider".
std::string_view WhereWords(Where w);

// What the gateway's echoes say, after the run-wide rule for gateways that never answer.
enum class GatewayVerdict {
  Off,       // not asked for (-gateway none)
  NoRoute,   // no default route through a gateway
  Answered,  // at least one echo came back
  Silent,    // not one echo came back
  LeftOut,   // has never answered in this run while the target did: taken as a
             // gateway that does not answer pings
};

// The first that holds: None (level Fair or better and no check failed), DNS (only the
// DNS check failed), HTTP (only the HTTP check failed), Local (no default route, or a
// silent gateway), Unknown (gateway left out or off), Upstream. A check failed when it
// ran and got no answer: for the ping, an error or not one echo answered; for DNS and
// HTTP, no success. A check that did not run leaves its record all zero.
Where Diagnose(const QualityReport& report, const CheckResult& cycle, GatewayVerdict gateway);

// The run-wide memory of the gateway: whether the current one has ever answered, and
// whether the target answered while it did not. Thread-safe.
class GatewayWatch {
 public:
  // The verdict on `cycle`'s gateway record. The first cycle that makes a gateway
  // one that is left out logs one line saying so; a gateway that answers later is
  // back in. A change of gateway address starts over.
  GatewayVerdict Observe(const CheckResult& cycle);

 private:
  // Guards every member below.
  std::mutex mu_;
  std::string address_;
  bool everAnswered_ = false;
  bool leftOut_ = false;
};

}  // namespace orvane::quality
