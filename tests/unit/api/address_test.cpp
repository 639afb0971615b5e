#include "api/address.hpp"

#include <gtest/gtest.h>

namespace orvane::api {
namespace {

TEST(ListenAddress, Forms) {
  struct Case {
    std::string addr, host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {":9876", "", 9876},
      {"127.0.0.1:9876", "127.0.0.1", 9876},
      {"localhost:0", "localhost", 0},
      {"[::1]:9876", "::1", 9876},
      {"[::]:80", "::", 80},
      {"[fe80::1%lo]:1", "fe80::1%lo", 1},
      {"127.0.0.1:", "127.0.0.1", 0},
      {":65535", "", 65535},
      {":http", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = ParseListenAddress(c.addr);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ListenAddress, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"9876", "listen tcp: address 9876: missing port in address"},
      {"", "listen tcp: address : missing port in address"},
      {"::1:9876", "listen tcp: address ::1:9876: too many colons in address"},
      {"[::1]9876", "listen tcp: address [::1]9876: missing port in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1:9876", "listen tcp: address [::1:9876: missing ']' in address"},
      {":65536", "listen tcp: address 65536: invalid port"},
      {":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {":-1", "listen tcp: lookup tcp/-1: unknown port"},
  };
  for (const auto& [addr, message] : cases) {
    auto got = ParseListenAddress(addr);
    ASSERT_FALSE(got.has_value()) << addr;
    EXPECT_EQ(got.error().Message(), message);
  }
}

}  // namespace
}  // namespace orvane::api
