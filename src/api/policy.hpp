#pragma once
// Who may do what over HTTP, decided from a request's head and its peer before any
// route runs or any body is read. Reading is open to every peer, Host and origin;
// control (the settings, the checks, the command log) is for this machine's own user:
// a loopback peer unless remote control is allowed, a Host that names this server (a
// page on another name that re-resolves to this machine must not get in), and, for
// changes, never another origin's page.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "api/limits.hpp"
#include "api/router.hpp"

namespace orvane::api {

enum class Access {
  Read,     // any peer, any Host, any origin
  Control,  // this machine's user: a loopback peer (or remote control allowed) and a
            // Host that names this server
  Change,   // Control, and never from another origin's page
};

// The largest body of a route that takes none, and of the settings.
inline constexpr std::uint64_t kSmallBodyLimit = 4 * 1024;
inline constexpr std::uint64_t kSettingsBodyLimit = 64 * 1024;

struct RouteRule {
  std::string_view path;
  std::string_view method;  // the exact method token; empty for every method
  Access access;
  std::uint64_t bodyLimit;
};

// The rules, first match wins; a path in none of them (the dashboard's 404s) reads
// with the small body limit.
std::span<const RouteRule> RouteRules();
// The rule for the route `req` asks for.
const RouteRule& RuleFor(const Request& req);

// True for a peer on this machine's loopback: 127.0.0.0/8, ::1, and those two as
// IPv4-mapped IPv6 addresses (a dual-stack listener sees IPv4 peers so).
bool LoopbackPeer(const boost::asio::ip::address& peer);

// This machine's own names as a Host header may give them, lower-case: the host
// name, its first label when it holds a domain, and the name with each domain of
// /etc/resolv.conf ("domain" and "search"). Reads the file: call it at start.
std::vector<std::string> OwnHostNames();

class AccessPolicy {
 public:
  // `ownNames` as OwnHostNames gives them.
  AccessPolicy(RemoteControl remote, std::vector<std::string> ownNames);

  // True when `host` (a Host header's value) names this server: an IPv4 literal, a
  // bracketed IPv6 literal, "localhost" or one of the own names, each with an
  // optional port and the name with an optional final dot; case does not count.
  bool NamesThisServer(std::string_view host) const;
  // Whether `req` from `peer` may control: the peer and the Host rules of Control.
  bool MayControl(const Request& req, const boost::asio::ip::address& peer) const;
  // The reply that refuses `req` (its head) from `peer` before its route runs; none
  // when it may go on. 403 for a peer that is not local (saying how to allow it), 421
  // for a Host that does not name this server, 403 for another origin's change; each
  // with a body {"error":"..."}.
  std::optional<Response> Refusal(const Request& req, const boost::asio::ip::address& peer) const;

 private:
  const RemoteControl remote_;
  const std::vector<std::string> ownNames_;
};

}  // namespace orvane::api
