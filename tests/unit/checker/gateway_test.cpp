// The default gateway read from the kernel's routing tables.

#include "checker/gateway.hpp"

#include <gtest/gtest.h>

namespace orvane::checker {
namespace {

// The header row of the IPv4 routing table; the parser must skip it, and a table with only this
// row yields no gateway.
constexpr const char* kHeader4 =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The expected results show the gateway field is hex read byte by byte from the end: 0101A8C0
// becomes C0.A8.01.01, that is 192.168.1.1. A row wins only with destination 00000000, a non-zero
// gateway and flags 0003; flags 0002 and 0001 are passed over. The first match wins even with a
// worse metric. Rows with non-hex fields or too few fields give no result, not an error.
TEST(DefaultGateway4, FirstDefaultRouteThroughAGatewayWins) {
  const struct {
    const char* name;
    std::string table;
    std::optional<std::string> want;
  } cases[] = {
      {"header only", kHeader4, std::nullopt},
      {"empty", "", std::nullopt},
      {"one default route", std::string(kHeader4) +
                                "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.1.1"},
      {"the first of two", std::string(kHeader4) +
                               "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                               "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"a route that is down is skipped", std::string(kHeader4) +
                                              "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
                                              "eth1\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.2.1"},
      {"a default route without a gateway (point to point)",
       std::string(kHeader4) + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"only a network route", std::string(kHeader4) + "eth0\t0001A8C0\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {"fields that are not numbers", std::string(kHeader4) + "eth0\tzz\t0101A8C0\t0003\t0\t0\t0\t00000000\n",
       std::nullopt},
      {"a cut line", std::string(kHeader4) + "eth0\t00000000\t0101A8C0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultGateway4(c.table), c.want) << c.name;
  }
}

TEST(DefaultGateway6, DefaultRouteWithANextHop) {
  const std::string zero(32, '0');
  const std::string linkLocal = "fe800000000000000000000000000001";
  const std::string global = "20010db8000000000000000000000001";
  // Builds one IPv6 table row: destination, prefix length, an all-zero source with length 00, next
  // hop, then metric, reference and use counters, flags and device.
  const auto line = [&](const std::string& dest, const char* len, const std::string& hop, const char* flags,
                        const char* dev) {
    return dest + " " + len + " " + zero + " 00 " + hop + " 00000400 00000001 00000000 " + flags + " " + dev + "\n";
  };
  // A default route needs destination zero with prefix length 00 and a non-zero next hop. A
  // link-local hop gets its device appended as a zone, as in fe80::1%eth0, and every hop is
  // printed in compressed form.
  const struct {
    const char* name;
    std::string table;
    std::optional<std::string> want;
  } cases[] = {
      {"link-local next hop names its link", line(zero, "00", linkLocal, "00450003", "eth0"), "fe80::1%eth0"},
      {"global next hop", line(zero, "00", global, "00000003", "eth1"), "2001:db8::1"},
      {"the unreachable default of lo is no route", line(zero, "00", zero, "00200200", "lo"), std::nullopt},
      {"a prefix route is skipped, the default after it wins",
       line("20010db8000000000000000000000000", "40", global, "00000003", "eth0") +
           line(zero, "00", linkLocal, "00000003", "wlan0"),
       "fe80::1%wlan0"},
      {"garbage", "not a table\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultGateway6(c.table), c.want) << c.name;
  }
}

// With "none" the checker reports Off and sends no ping.
TEST(GatewayChecker, NoneSendsNothing) {
  GatewayChecker none("none", 4, std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  const GatewayResult r = none.Run(util::Context::Background());
  EXPECT_EQ(r.State, GatewayResult::Kind::Off);
  EXPECT_EQ(r.Ping.Sent, 0);
}

}  // namespace
}  // namespace orvane::checker
