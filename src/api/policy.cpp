/*
 * Decides access for each request. RuleFor matches the request's path and method against a table
 * to give an Access level and a body limit. LoopbackPeer tests the peer address, and
 * NamesThisServer tests the Host header against literals, "localhost" and the names gathered by
 * OwnHostNames. Refusal applies these checks in order (peer, then Host, then origin for changes)
 * and returns a ready error reply, or none to let the route run.
 */
#include "api/policy.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

namespace orvane::api {

namespace {

// Reading routes need no line: a path in no row reads. A row makes the rule plain
// where a route's body limit or access differs, or where it is worth saying.
constexpr RouteRule kRules[] = {
    {"/api/config", "PUT", Access::Change, kSettingsBodyLimit},
    {"/api/check", "POST", Access::Change, kSmallBodyLimit},
    {"/api/commands", "", Access::Control, kSmallBodyLimit},
    {"/api/config", "", Access::Read, kSmallBodyLimit},
    {"/api/quality", "", Access::Read, kSmallBodyLimit},
    {"/api/history", "", Access::Read, kSmallBodyLimit},
    {"/api/outages", "", Access::Read, kSmallBodyLimit},
    {"/api/outages.csv", "", Access::Read, kSmallBodyLimit},
    {"/api/uptime", "", Access::Read, kSmallBodyLimit},
    {"/api/stream", "", Access::Read, kSmallBodyLimit},
    {"/metrics", "", Access::Read, kSmallBodyLimit},
};
// Returned by reference for every unmatched path, so it needs static storage; its Read access
// means it never refuses.
constexpr RouteRule kOtherPaths{"", "", Access::Read, kSmallBodyLimit};

constexpr std::string_view kNotLocal =
    R"({"error":"control is local only: start orvane with -allow-remote-control to allow it from other machines"})";
constexpr std::string_view kMisdirected = R"({"error":"the Host header does not name this server"})";
constexpr std::string_view kCrossOrigin = R"({"error":"cross-origin request refused"})";

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps tolower defined for bytes above 127.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// True for an empty string too, so "host:" with an empty port passes.
bool allDigits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// The reply uses the request's HTTP version.
Response refusal(const Request& req, http::status status, std::string_view body) {
  Response res{status, req.version()};
  SetErrorReply(res, status, body);
  return res;
}

}  // namespace

std::span<const RouteRule> RouteRules() { return kRules; }

const RouteRule& RuleFor(const Request& req) {
  // Compares the path without its query, so "/api/config?x=1" still matches.
  const auto path = TargetPath(req.target());
  const auto method = req.method_string();
  for (const RouteRule& r : kRules) {
    // First match wins: PUT /api/config hits the first row (Change, 64 KiB), while GET falls to
    // the later row without a method (Read). The method comparison is exact, so "put" does not
    // match "PUT".
    if (r.path == path && (r.method.empty() || r.method == method)) return r;
  }
  return kOtherPaths;
}

bool LoopbackPeer(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().is_loopback();
  if (!peer.is_v6()) return false;
  const auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::vector<std::string> OwnHostNames() {
  std::vector<std::string> names;
  std::array<char, 256> buf{};
  // Passing size-1 keeps the last byte of the zeroed buffer as a terminator, even if the name is
  // cut short.
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return names;
  const std::string host = lower(buf.data());
  names.push_back(host);
  const std::string label = host.substr(0, host.find('.'));
  // With no dot, the label equals the host and is not added twice.
  if (label != host && !label.empty()) names.push_back(label);
  std::ifstream resolv("/etc/resolv.conf");
  std::string line;
  // Bounded: a resolver file has a few short lines.
  for (int n = 0; n < 256 && std::getline(resolv, line); ++n) {
    std::istringstream words(line);
    std::string key, domain;
    words >> key;
    if (key != "domain" && key != "search") continue;
    for (int d = 0; d < 8 && words >> domain; ++d) {
      while (!domain.empty() && domain.back() == '.') domain.pop_back();
      // For example, host "box.lan" with "search lan." adds "box.lan" again; the sort and unique
      // below remove the duplicate.
      if (!domain.empty()) names.push_back(label + "." + lower(domain));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

AccessPolicy::AccessPolicy(RemoteControl remote, std::vector<std::string> ownNames)
    : remote_(remote), ownNames_(std::move(ownNames)) {}

bool AccessPolicy::NamesThisServer(std::string_view host) const {
  std::string_view name = host;
  // A bracketed literal may be followed only by ":" and digits: "[::1]:8080" passes, "[::1]x"
  // fails. Any valid IPv6 literal is accepted, not only this machine's addresses.
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !allDigits(rest.substr(1)))) return false;
    const std::string literal(name.substr(1, close - 1));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
  }
  // For an unbracketed name, only digits may follow the last colon: "box:8080" becomes "box".
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  // An absent Host header reads as empty and fails here.
  if (name.empty()) return false;
  const std::string literal(name);
  in_addr a4{};
  // Any IPv4 literal is accepted.
  if (::inet_pton(AF_INET, literal.c_str(), &a4) == 1) return true;
  // One trailing dot is dropped, so "localhost." matches.
  if (name.back() == '.') name.remove_suffix(1);
  const std::string n = lower(name);
  return n == "localhost" || std::find(ownNames_.begin(), ownNames_.end(), n) != ownNames_.end();
}

bool AccessPolicy::MayControl(const Request& req, const boost::asio::ip::address& peer) const {
  // The same peer and Host tests as Refusal, without the origin test.
  return (remote_ == RemoteControl::Allowed || LoopbackPeer(peer)) && NamesThisServer(req[http::field::host]);
}

std::optional<Response> AccessPolicy::Refusal(const Request& req, const boost::asio::ip::address& peer) const {
  const RouteRule& rule = RuleFor(req);
  // Read routes skip every check, whatever the peer, Host or origin.
  if (rule.access == Access::Read) return std::nullopt;
  if (remote_ == RemoteControl::Refused && !LoopbackPeer(peer)) {
    return refusal(req, http::status::forbidden, kNotLocal);
  }
  // Runs only after the peer check, so a remote peer gets 403 even when its Host is also wrong.
  if (!NamesThisServer(req[http::field::host])) return refusal(req, http::status::misdirected_request, kMisdirected);
  // Only Change routes refuse another origin; Control routes do not test the origin.
  if (rule.access == Access::Change && CrossOrigin(req)) return refusal(req, http::status::forbidden, kCrossOrigin);
  return std::nullopt;
}

}  // namespace orvane::api
