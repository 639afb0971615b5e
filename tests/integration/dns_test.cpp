// The DNS checker against a scripted responder and dnsmasq on loopback, in a private
// namespace.

#include "checker/dns.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <set>
#include <vector>

#include "support/cancel.hpp"
#include "support/dns_responder.hpp"
#include "support/http_fixture.hpp"
#include "support/netns.hpp"
#include "support/open_fds.hpp"
#include "support/real_peers.hpp"

namespace orvane::checker {
namespace {

using namespace std::chrono_literals;
using orvane::testing::DnsMode;
using orvane::testing::DnsResponder;
using Clock = std::chrono::steady_clock;

// Runs `c` once; `took` is how long the call took, which no time it reports can exceed.
DNSResult timedRun(const DNSChecker& c, Duration* took) {
  const auto start = Clock::now();
  DNSResult r = c.Run(util::Context::Background());
  *took = Clock::now() - start;
  return r;
}

TEST(DNSChecker, AnswerIsTimedAndNameGetsItsDot) {
  ORVANE_REQUIRE_NETNS();
  DnsResponder server;
  for (const char* domain : {"example.test", "example.test."}) {
    SCOPED_TRACE(domain);
    DNSChecker c(domain, server.Address());
    Duration took;
    DNSResult r = timedRun(c, &took);
    EXPECT_TRUE(r.Success);
    EXPECT_FALSE(r.Error);
    EXPECT_GT(r.ResolveTime, Duration{0});
    EXPECT_LE(r.ResolveTime, took);
    EXPECT_EQ(r.Domain, domain);
    EXPECT_EQ(r.Server, server.Address());
  }
  auto queries = server.Queries();
  ASSERT_EQ(queries.size(), 2u);
  for (const auto& q : queries) {
    EXPECT_EQ(q.name, "example.test.");
    EXPECT_EQ(q.type, 1);  // A
    EXPECT_EQ(q.cls, 1);   // IN
    EXPECT_TRUE(q.recursionDesired);
  }
}

TEST(DNSChecker, ResolveTimeFollowsTheServerDelay) {
  ORVANE_REQUIRE_NETNS();
  DnsResponder server(DnsMode::Answer, 60ms);
  Duration took;
  DNSResult r = timedRun(DNSChecker("example.test", server.Address()), &took);
  EXPECT_TRUE(r.Success);
  EXPECT_GE(r.ResolveTime, 60ms);  // a busy machine can make an answer late, never early
  EXPECT_LE(r.ResolveTime, took);
}

TEST(DNSChecker, ServerFailureStillCountsAsAnAnswer) {
  ORVANE_REQUIRE_NETNS();
  DnsResponder server(DnsMode::ServFail);
  DNSResult r = DNSChecker("example.test", server.Address()).Run(util::Context::Background());
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.Error);
  EXPECT_GT(r.ResolveTime, Duration{0});
}

// An off-path forger has to guess the id, so no id may follow from the ones before.
// 32 uniform 16-bit ids fail these checks by chance with a probability below 1e-7:
// all 31 steps alike, 65536^-30; three or more repeats, under (496/65536)^3/6 < 1e-7;
// some bit the same in every id, 16 * 2^-31 < 1e-8. A counter, with any start and
// step, and any sequence confined to a narrow range or a few values, fails them.
TEST(DNSChecker, QueryIdsAreRandom) {
  ORVANE_REQUIRE_NETNS();
  DnsResponder server;
  DNSChecker c("example.test", server.Address());
  constexpr std::size_t kRuns = 32;
  for (std::size_t i = 0; i < kRuns; ++i) ASSERT_TRUE(c.Run(util::Context::Background()).Success);
  std::vector<std::uint16_t> ids;
  for (const auto& q : server.Queries()) ids.push_back(q.id);
  ASSERT_EQ(ids.size(), kRuns);
  std::set<std::uint16_t> steps;
  for (std::size_t i = 1; i < ids.size(); ++i) steps.insert(static_cast<std::uint16_t>(ids[i] - ids[i - 1]));
  EXPECT_GT(steps.size(), 1u) << "every id is the one before plus " << *steps.begin();
  EXPECT_GE(std::set<std::uint16_t>(ids.begin(), ids.end()).size(), kRuns - 2);
  std::uint16_t ones = 0, zeros = 0;  // the bits set in some id, clear in some id
  for (std::uint16_t id : ids) {
    ones |= id;
    zeros |= static_cast<std::uint16_t>(~id);
  }
  EXPECT_EQ(ones & zeros, 0xffff) << "bits that never change: " << std::hex << (~(ones & zeros) & 0xffff);
}

// One try, waited for three seconds: a silent server, and one whose answer comes only
// after four, both end in a timeout that came no sooner than three seconds.
TEST(DNSChecker, NoAnswerWithinThreeSecondsIsATimeout) {
  ORVANE_REQUIRE_NETNS();
  const struct {
    const char* name;
    DnsMode mode;
    std::chrono::nanoseconds delay;
  } cases[] = {
      {"silent", DnsMode::Silent, {}},
      {"answering after four seconds", DnsMode::Answer, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsResponder server(c.mode, c.delay);
    DNSResult r = DNSChecker("example.test", server.Address()).Run(util::Context::Background());
    EXPECT_FALSE(r.Success);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message(), "lookup example.test. on " + server.Address() + ": timeout");
    EXPECT_GE(r.ResolveTime, 2900ms);
    EXPECT_EQ(server.Queries().size(), 1u);  // one try
  }
}

TEST(DNSChecker, BadServers) {
  ORVANE_REQUIRE_NETNS();
  orvane::testing::RefusingPort refusing(SOCK_DGRAM);
  const std::string closed = refusing.Address();
  struct Case {
    std::string server;
    std::string error;
  };
  const Case cases[] = {
      {closed, "lookup example.test. on " + closed + ": connection refused"},
      {"127.0.0.1", "lookup example.test. on 127.0.0.1: invalid server address \"127.0.0.1\""},
      {"localhost:53", "lookup example.test. on localhost:53: invalid server address \"localhost:53\""},
      {"127.0.0.1:99999", "lookup example.test. on 127.0.0.1:99999: invalid server address \"127.0.0.1:99999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // Each error is its own, not the silence of a server that never answered.
    DNSResult r = DNSChecker("example.test", c.server).Run(util::Context::Background());
    EXPECT_FALSE(r.Success);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message(), c.error);
    EXPECT_EQ(r.Server, c.server);
  }
}

// One checker keeps its set-up between exchanges: whatever ended the last one (an
// answer, a cancellation, a deadline, a refusal), the next is timed from its own
// query, and no socket stays open in between.
TEST(DNSChecker, EachExchangeStandsAloneAfterAnyEndOfTheLast) {
  ORVANE_REQUIRE_NETNS();
  DnsResponder server;
  DNSChecker c("example.test", server.Address());
  ASSERT_TRUE(c.Run(util::Context::Background()).Success);
  const int before = orvane::testing::OpenFdCount();

  enum class Ends { Answer, Canceled, Deadline };
  const struct Case {
    DnsMode mode;
    std::chrono::milliseconds delay;
    Ends ends;
  } cases[] = {
      {DnsMode::Silent, 0ms, Ends::Canceled},  {DnsMode::Answer, 80ms, Ends::Answer},
      {DnsMode::Answer, 300ms, Ends::Deadline}, {DnsMode::Answer, 0ms, Ends::Answer},
      {DnsMode::ServFail, 0ms, Ends::Answer},   {DnsMode::Silent, 0ms, Ends::Deadline},
      {DnsMode::Answer, 40ms, Ends::Answer},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(&k - cases));
    server.Set(k.mode, k.delay);
    // Cancelled once the server holds this exchange's query.
    const std::size_t queries = server.Queries().size();
    std::optional<orvane::testing::CancelWhen> cancel;
    if (k.ends == Ends::Canceled) cancel.emplace([&] { return server.Queries().size() > queries; });
    const util::Context ctx = k.ends == Ends::Canceled   ? cancel->Context()
                              : k.ends == Ends::Deadline ? util::Context::Background().WithTimeout(50ms)
                                                         : util::Context::Background();
    const auto start = Clock::now();
    const DNSResult r = c.Run(ctx);
    EXPECT_LE(r.ResolveTime, Clock::now() - start);
    if (k.ends == Ends::Answer) {
      EXPECT_TRUE(r.Success) << (r.Error ? r.Error->Message() : "");
      EXPECT_GE(r.ResolveTime, k.delay);
    } else {
      ASSERT_TRUE(r.Error);
      EXPECT_TRUE(r.Error->Is(k.ends == Ends::Canceled ? util::ErrorKind::Canceled
                                                       : util::ErrorKind::DeadlineExceeded))
          << r.Error->Message();
    }
  }
  EXPECT_TRUE(orvane::testing::OpenFdsSettleAtMost(before))
      << orvane::testing::OpenFdCount() << " open, " << before << " before";
}

TEST(DNSChecker, Dnsmasq) {
  ORVANE_REQUIRE_NETNS();
  std::string why;
  auto dnsmasq = orvane::testing::RealPeer::Dnsmasq(&why);
  if (!dnsmasq) ORVANE_SKIP() << why;
  const std::string server = "127.0.0.1:" + std::to_string(dnsmasq->Port());
  for (const char* domain : {"example.test", "nothing.else.test."}) {  // the second is NXDOMAIN
    SCOPED_TRACE(domain);
    Duration took;
    DNSResult r = timedRun(DNSChecker(domain, server), &took);
    EXPECT_TRUE(r.Success);
    EXPECT_FALSE(r.Error);
    EXPECT_GT(r.ResolveTime, Duration{0});
    EXPECT_LE(r.ResolveTime, took);
  }
}

}  // namespace
}  // namespace orvane::checker
