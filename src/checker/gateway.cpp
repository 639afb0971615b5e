/*
 * Finds the default gateway by parsing the kernel's route tables as text, and pings it on each
 * run. Each table is cut into lines and blank-separated fields, and hexadecimal fields are parsed
 * strictly. The first line that is an up default route through a nonzero gateway gives the
 * address. GatewayChecker turns its mode into an address whenever a probe is made and reuses one
 * PingChecker while that address stays the same.
 */
#include "checker/gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "util/file.hpp"

namespace orvane::checker {
namespace {

// Route flags, as in <linux/route.h> and <linux/ipv6_route.h>.
constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteGateway = 0x0002;
// Routing tables are small; one that is not is not read.
constexpr std::size_t kMaxTableBytes = 4u << 20;

// Splits only on runs of spaces and tabs and drops empty fields: "  a\tb  " gives {"a","b"}, and a
// blank line gives none.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

template <class T>
bool hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  // from_chars takes no sign, no "0x" prefix and no leading space, and a trailing character or an
  // overflow of T fails: "0003" gives 3, while "1FFFFFFFF" into uint32_t fails.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// Calls `f` with the fields of each line of `table` until it returns true.
template <class F>
void eachLine(std::string_view table, F f) {
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    // A last line without '\n' is still passed to `f`, and a trailing '\n' ends the loop without
    // an extra empty call.
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (f(fields(line))) return;
  }
}

}  // namespace

std::optional<std::string> DefaultGateway4(std::string_view table) {
  std::optional<std::string> found;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line is the header.
  eachLine(table, [&](const std::vector<std::string_view>& f) {
    std::uint32_t dest = 0, gateway = 0, mask = 0;
    unsigned flags = 0;
    // The header line fails these checks because "Destination" is not hex, so it is skipped like
    // any malformed line.
    if (f.size() < 8 || !hex(f[1], dest) || !hex(f[2], gateway) || !hex(f[3], flags) || !hex(f[7], mask)) {
      return false;
    }
    if (dest != 0 || mask != 0 || gateway == 0 || (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) {
      return false;
    }
    // The kernel prints the address as the number it keeps, in network byte order.
    in_addr a{};
    // Example: the field "0101A8C0" read on a little-endian host sits in memory as C0 A8 01 01,
    // which inet_ntop prints as 192.168.1.1.
    a.s_addr = gateway;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return false;
    found = text;
    return true;
  });
  return found;
}

std::optional<std::string> DefaultGateway6(std::string_view table) {
  std::optional<std::string> found;
  // dest dest_len src src_len next_hop metric refcnt use flags device
  eachLine(table, [&](const std::vector<std::string_view>& f) {
    unsigned destLen = 0, flags = 0;
    if (f.size() < 10 || f[0].size() != 32 || f[4].size() != 32 || !hex(f[1], destLen) || !hex(f[8], flags)) {
      return false;
    }
    // A default route here has dest_len 0 and an all-zero destination, and it needs both the up
    // and the gateway flags, as flags 0003 has.
    if (destLen != 0 || f[0].find_first_not_of('0') != std::string_view::npos ||
        (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) {
      return false;
    }
    in6_addr a{};
    for (int i = 0; i < 16; ++i) {
      unsigned byte = 0;
      // Each byte comes from two hex digits in order; one bad digit rejects only this line, not
      // the whole table.
      if (!hex(f[4].substr(static_cast<std::size_t>(i) * 2, 2), byte)) return false;
      a.s6_addr[i] = static_cast<std::uint8_t>(byte);
    }
    // An all-zero next hop means a default route with no gateway, so it is skipped and a later
    // line can still match.
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return false;
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return false;
    found = text;
    // A link-local next hop means nothing without its link.
    if (IN6_IS_ADDR_LINKLOCAL(&a)) found->append("%").append(f[9]);
    return true;
  });
  return found;
}

std::optional<std::string> DefaultGateway() {
  if (auto t = util::ReadFile("/proc/net/route", kMaxTableBytes)) {
    // The IPv6 table is read only when the IPv4 table cannot be read or has no default gateway.
    if (auto g = DefaultGateway4(*t)) return g;
  }
  if (auto t = util::ReadFile("/proc/net/ipv6_route", kMaxTableBytes)) return DefaultGateway6(*t);
  return std::nullopt;
}

GatewayChecker::GatewayChecker(std::string mode, std::int64_t count, Duration interval, Duration timeout)
    : mode_(std::move(mode)), count_(count), interval_(interval), timeout_(timeout) {}

std::unique_ptr<GatewayChecker> NewGatewayChecker(std::string mode, std::int64_t count, Duration interval,
                                                  Duration timeout) {
  return std::make_unique<GatewayChecker>(std::move(mode), count, interval, timeout);
}

// Calls for the same address share one PingChecker. A new address replaces it, and probes already
// made keep the old one alive through their shared_ptr.
std::shared_ptr<PingChecker> GatewayChecker::checkerFor(const std::string& address) {
  std::lock_guard lock(mu_);
  if (!pinger_ || pingerAddress_ != address) {
    pinger_ = std::make_shared<PingChecker>(address, count_, interval_, timeout_);
    pingerAddress_ = address;
  }
  return pinger_;
}

namespace {

// The echoes to the gateway: a ping probe, and the checker it belongs to kept alive
// for it when the gateway changes meanwhile.
class GatewayProbe final : public Probe {
 public:
  // `ping_` is built from `pinger_` after the move, which works only because `pinger_` is declared
  // first and so is initialized first.
  GatewayProbe(std::shared_ptr<PingChecker> pinger, PingResult& out)
      : pinger_(std::move(pinger)), ping_(pinger_->NewProbe(out)) {}

  void Start() override { ping_->Start(); }
  void Watch(std::vector<pollfd>& fds) const override { ping_->Watch(fds); }
  std::optional<Clock::time_point> Deadline() const override { return ping_->Deadline(); }
  void OnReady(int fd, short revents) override { ping_->OnReady(fd, revents); }
  void OnTimer(Clock::time_point now) override { ping_->OnTimer(now); }
  bool Done() const override { return ping_->Done(); }
  void Cancel(const util::Error& why) override { ping_->Cancel(why); }

 private:
  std::shared_ptr<PingChecker> pinger_;
  std::unique_ptr<Probe> ping_;
};

}  // namespace

std::unique_ptr<Probe> GatewayChecker::NewProbe(GatewayResult& out) {
  out = GatewayResult{};
  // After the reset, "none" leaves `out` at its defaults. Any other mode but "auto" is passed on
  // as the address, unchecked.
  if (mode_ == "none") return nullptr;
  std::optional<std::string> address = mode_ == "auto" ? DefaultGateway() : std::optional<std::string>(mode_);
  if (!address) {
    out.State = GatewayResult::Kind::NoRoute;
    return nullptr;
  }
  out.State = GatewayResult::Kind::Probed;
  out.Address = *address;
  return std::make_unique<GatewayProbe>(checkerFor(*address), out.Ping);
}

GatewayResult GatewayChecker::Run(const util::Context& ctx) { return RunAlone<GatewayResult>(ctx, *this); }

}  // namespace orvane::checker
