// The access policy as a plain function of a request's head and its peer's address:
// no socket involved, so peers of other machines are only addresses here.

#include "api/policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::api {
namespace {

namespace ip = boost::asio::ip;

const std::vector<std::string> kOwnNames = {"box", "box.home.arpa"};

Request head(std::string_view method, std::string_view target, std::string_view host,
             std::string_view origin = "") {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  if (!host.empty()) req.set(http::field::host, host);
  if (!origin.empty()) req.set(http::field::origin, origin);
  return req;
}

TEST(AccessPolicy, HostMustNameThisServer) {
  const AccessPolicy policy(RemoteControl::Refused, kOwnNames);
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:9876", true},
      {"10.1.2.3:9876", true},  // any address literal: a rebinding page needs a name
      {"[::1]:9876", true},
      {"[::1]", true},
      {"[fe80::1]:80", true},
      {"localhost", true},
      {"LocalHost:9876", true},
      {"localhost.:9876", true},
      {"box:9876", true},
      {"BOX.home.arpa.:9876", true},
      {"box.home.arpa", true},
      {"attacker.example:9876", false},
      {"localhost.attacker.example", false},
      {"box.attacker.example:9876", false},
      {"127.0.0.1.nip.example", false},
      {"home.arpa", false},
      {"", false},
      {":9876", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:x", false},
      {"[not-an-address]:80", false},
      {"127.0.0.1:port", false},
      {"::1", false},  // an IPv6 literal must be bracketed
      {"box:80:80", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(policy.NamesThisServer(host), want) << host;
}

TEST(AccessPolicy, OnlyLoopbackPeersAreLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.8.9.10", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"192.0.2.7", false},     {"::ffff:192.0.2.7", false},
      {"2001:db8::1", false},     {"::", false},            {"0.0.0.0", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(LoopbackPeer(ip::make_address(text)), want) << text;
  EXPECT_FALSE(LoopbackPeer(ip::address()));
}

// Every route against every kind of caller: reading is open to all; control needs a
// local peer (unless allowed) and a Host that names this server; changes also need
// the page's own origin.
TEST(AccessPolicy, ControlIsForThisMachinesOwnUser) {
  const auto local = ip::make_address("127.0.0.1");
  const auto remote = ip::make_address("192.0.2.7");
  const std::string notLocal =
      "{\"error\":\"control is local only: start orvane with -allow-remote-control to allow it from other "
      "machines\"}\n";
  const std::string misdirected = "{\"error\":\"the Host header does not name this server\"}\n";
  const std::string crossOrigin = "{\"error\":\"cross-origin request refused\"}\n";

  struct Caller {
    const char* name;
    ip::address peer;
    std::string_view host, origin;
    RemoteControl remote;
  };
  const Caller callers[] = {
      {"the dashboard on this machine", local, "127.0.0.1:9876", "http://127.0.0.1:9876", RemoteControl::Refused},
      {"a script on this machine", local, "localhost:9876", "", RemoteControl::Refused},
      {"a rebinding page", local, "attacker.example:9876", "http://attacker.example:9876", RemoteControl::Refused},
      {"another machine", remote, "box:9876", "", RemoteControl::Refused},
      {"another machine, allowed", remote, "box:9876", "", RemoteControl::Allowed},
      {"another machine rebinding, allowed", remote, "attacker.example", "", RemoteControl::Allowed},
      {"another origin's page", local, "127.0.0.1:9876", "http://evil.example", RemoteControl::Refused},
  };
  struct Route {
    const char* method;
    const char* target;
    Access access;
  };
  const Route routes[] = {
      {"GET", "/", Access::Read},
      {"GET", "/api/quality", Access::Read},
      {"GET", "/api/history?hours=2", Access::Read},
      {"GET", "/api/config", Access::Read},
      {"OPTIONS", "/api/config", Access::Read},
      {"GET", "/metrics", Access::Read},
      {"GET", "/api/stream", Access::Read},
      {"GET", "/api/check", Access::Read},  // refused by its route as 405
      {"GET", "/no/such/page", Access::Read},
      {"GET", "/api/commands", Access::Control},
      {"HEAD", "/api/commands?x", Access::Control},
      {"PUT", "/api/config", Access::Change},
      {"POST", "/api/check", Access::Change},
      {"POST", "http://127.0.0.1:9876/api/check", Access::Change},
  };
  for (const Caller& c : callers) {
    const AccessPolicy policy(c.remote, kOwnNames);
    for (const Route& r : routes) {
      SCOPED_TRACE(std::string(c.name) + ": " + r.method + " " + r.target);
      const Request req = head(r.method, r.target, c.host, c.origin);
      EXPECT_EQ(RuleFor(req).access, r.access);
      std::string want;  // empty: let through
      if (r.access != Access::Read) {
        if (c.remote == RemoteControl::Refused && !LoopbackPeer(c.peer)) {
          want = notLocal;
        } else if (!policy.NamesThisServer(c.host)) {
          want = misdirected;
        } else if (r.access == Access::Change && CrossOrigin(req)) {
          want = crossOrigin;
        }
      }
      const auto refused = policy.Refusal(req, c.peer);
      ASSERT_EQ(refused.has_value(), !want.empty());
      if (refused) {
        EXPECT_EQ(refused->result_int(), want == misdirected ? 421u : 403u);
        EXPECT_EQ(refused->body(), want);
      }
    }
  }
  // The expectations above are built from the policy's parts; pin a few of them.
  const AccessPolicy policy(RemoteControl::Refused, kOwnNames);
  EXPECT_EQ(policy.Refusal(head("PUT", "/api/config", "attacker.example:9876"), local)->result_int(), 421u);
  EXPECT_EQ(policy.Refusal(head("GET", "/api/commands", "127.0.0.1:9876"), remote)->result_int(), 403u);
  EXPECT_FALSE(policy.Refusal(head("GET", "/api/quality", "attacker.example"), remote).has_value());
  EXPECT_FALSE(policy.MayControl(head("GET", "/api/stream", "127.0.0.1"), remote));
  EXPECT_FALSE(policy.MayControl(head("GET", "/api/stream", "attacker.example"), local));
  EXPECT_TRUE(policy.MayControl(head("GET", "/api/stream", "localhost:9876"), local));
}

TEST(AccessPolicy, BodiesAreSmallButForTheSettings) {
  EXPECT_EQ(RuleFor(head("PUT", "/api/config?x", "")).bodyLimit, 64u * 1024);
  for (const char* method : {"GET", "POST", "put", "DELETE"}) {
    for (const char* target : {"/api/quality", "/api/check", "/api/config", "/", "/api/commands"}) {
      EXPECT_EQ(RuleFor(head(method, target, "")).bodyLimit, 4u * 1024) << method << " " << target;
    }
  }
}

}  // namespace
}  // namespace orvane::api
