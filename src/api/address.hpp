#pragma once
// The listen address of the HTTP interface: "host:port", "[v6]:port" or ":port".

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/error.hpp"

namespace orvane::api {

struct ListenAddress {
  std::string host;  // without brackets; empty for every interface
  std::uint16_t port = 0;
};

// Splits `addr` at its last colon (a bracketed host may hold colons) and reads the
// port as a number from 0 to 65535 or a service name; an empty port is 0. The error
// reads like "listen tcp: address 9876: missing port in address".
tl::expected<ListenAddress, util::Error> ParseListenAddress(std::string_view addr);

}  // namespace orvane::api
