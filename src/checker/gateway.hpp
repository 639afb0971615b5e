#pragma once
// The default gateway from the kernel's routing tables, and the echoes sent to it each
// cycle: where a drop shows whether the link to the router still works.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "checker/ping.hpp"
#include "checker/records.hpp"
#include "util/context.hpp"

namespace orvane::checker {

// The gateway of the first default route with one in `table`, the text of
// /proc/net/route (IPv4: hexadecimal fields in host byte order): "192.168.1.1". None
// when no route is up, default and through a gateway, or the text is not such a table.
std::optional<std::string> DefaultGateway4(std::string_view table);
// The same for /proc/net/ipv6_route: "2001:db8::1", a link-local address with its
// interface as "fe80::1%eth0".
std::optional<std::string> DefaultGateway6(std::string_view table);
// The gateway of this machine now: the IPv4 table's first, else the IPv6 table's.
// None when neither has one (or neither can be read).
std::optional<std::string> DefaultGateway();

class GatewayChecker {
 public:
  // `mode` is "auto" (the default route's gateway, looked up at every run), "none"
  // (no echoes: every run gives a record of state Off) or an address. The echoes
  // follow the target's rules: `count` of them, each waited for up to `timeout`, a
  // pause of `interval` after each.
  GatewayChecker(std::string mode, std::int64_t count, Duration interval, Duration timeout);

  // One run; never fails as a call. Safe from several tasks at once.
  GatewayResult Run(const util::Context& ctx);
  // The same run as a probe, to be run with others (RunProbes); it fills `out`, which
  // must outlive it. Null when there is nothing to wait for: `out` is complete then.
  std::unique_ptr<Probe> NewProbe(GatewayResult& out);

 private:
  std::shared_ptr<PingChecker> checkerFor(const std::string& address);

  const std::string mode_;
  const std::int64_t count_;
  const Duration interval_;
  const Duration timeout_;
  // Guards pinger_: the checker of the last gateway, replaced when the gateway changes.
  std::mutex mu_;
  std::shared_ptr<PingChecker> pinger_;
  std::string pingerAddress_;
};

std::unique_ptr<GatewayChecker> NewGatewayChecker(std::string mode, std::int64_t count, Duration interval,
                                                  Duration timeout);

}  // namespace orvane::checker
