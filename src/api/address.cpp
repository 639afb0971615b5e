/*
 * Turns a listen address into a host and a numeric port. It first separates the host, bracketed or
 * not, from the port and refuses stray brackets and extra colons. It then reads the port as a
 * decimal number or looks it up as a TCP service name. Every error is worded "listen tcp: ...".
 */
#include "api/address.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <charconv>

#include <fmt/format.h>

namespace orvane::api {

namespace {

util::Error addressError(std::string_view addr, std::string_view why) {
  return util::Error(fmt::format("listen tcp: address {}: {}", addr, why));
}

}  // namespace

tl::expected<ListenAddress, util::Error> ParseListenAddress(std::string_view addr) {
  std::string_view host, port;
  // The host ends at the first ']', and the next character must be ':'. So "[::1]" is missing its
  // port, and "[::1]]" gets the stray-bracket message.
  if (addr.starts_with('[')) {
    const auto end = addr.find(']');
    if (end == std::string_view::npos) return tl::unexpected(addressError(addr, "missing ']' in address"));
    if (end + 1 == addr.size()) return tl::unexpected(addressError(addr, "missing port in address"));
    if (addr[end + 1] != ':') {
      return tl::unexpected(
          addressError(addr, addr[end + 1] == ']' ? "unexpected ']' in address" : "missing port in address"));
    }
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    // The split is at the last colon. So ":80" gives an empty host, and "a:b:80" leaves "a:b" as
    // the host, which is refused.
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return tl::unexpected(addressError(addr, "missing port in address"));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return tl::unexpected(addressError(addr, "too many colons in address"));
    }
  }
  // This catches brackets outside the bracketed form, e.g. "x[y]:80".
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return tl::unexpected(addressError(addr, "unexpected bracket in address"));
  }

  ListenAddress out{std::string(host), 0};
  if (port.empty()) return out;
  // This error names only the port text: "65536" passes from_chars but fails the range test.
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || value > 65535) return tl::unexpected(addressError(port, "invalid port"));
    out.port = static_cast<std::uint16_t>(value);
    return out;
  }
  // Any text that is not all digits, "-1" included, goes to a reentrant service lookup. s_port
  // holds network byte order, hence the ntohs.
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return tl::unexpected(util::Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port)));
  }
  out.port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return out;
}

}  // namespace orvane::api
