// What every checker must do, whatever it probes, checked the same way for the ping,
// gateway, DNS and HTTP checkers against loopback peers in a private namespace:
//   - a cycle cancelled, or out of time, while a run waits on a silent peer ends that
//     wait before the checker's own timeout would, and the record says why;
//   - a cycle that was over before the run began ends it at once, with nothing measured;
//   - runs from several tasks at once each get their own answer;
//   - no run, however it ends, leaves a descriptor open.
// Only the checkers' constructors, Run and records are used: how a checker waits is its
// own business.
// The same holds for the four run as one set of probes on one thread, as a cycle runs
// them: a peer that holds its request holds up only its own probe, the cycle's end
// ends every probe, and no descriptor stays open.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checker/dns.hpp"
#include "checker/gateway.hpp"
#include "checker/http.hpp"
#include "checker/ping.hpp"
#include "checker/probe.hpp"
#include "support/cancel.hpp"
#include "support/dns_responder.hpp"
#include "support/http_fixture.hpp"
#include "support/icmp_responder.hpp"
#include "support/netns.hpp"
#include "support/open_fds.hpp"

namespace orvane::checker {
namespace {

using namespace std::chrono_literals;
using orvane::testing::CancelledContext;
using orvane::testing::CancelWhen;
using orvane::testing::DnsMode;
using orvane::testing::DnsResponder;
using orvane::testing::EchoPlan;
using orvane::testing::HttpFixture;
using orvane::testing::IcmpResponder;
using orvane::testing::RefusingPort;
using Delay = std::optional<std::chrono::milliseconds>;  // none: the peer leaves a request hanging

util::Context Background() { return util::Context::Background(); }

// Answers echoes to 127.0.0.1 after `plan` ms, or, while `plan` is -1, answers the
// first echo of a run and no other. Null (a failure added) when it cannot start.
std::unique_ptr<IcmpResponder> StartEchoPeer(std::shared_ptr<std::atomic<long long>> plan) {
  std::string why;
  auto peer = IcmpResponder::Start(
      [plan = std::move(plan)](std::uint16_t seq) {
        const long long ms = *plan;
        return ms >= 0 ? EchoPlan{.delay = std::chrono::milliseconds(ms)} : EchoPlan{.drop = seq != 0};
      },
      &why);
  if (!peer) ADD_FAILURE() << "no ICMP responder: " << why;
  return peer;
}

// ICMP echoes to 127.0.0.1, answered by a responder in place of the kernel, from a
// ping checker or a gateway checker (`Checker`) given that address. A hanging peer
// answers the first echo of a run and no other, so that a run is caught in the middle:
// one echo answered, the next one waited for.
template <class Checker>
struct EchoTarget {
  static constexpr std::int64_t kCount = 4;
  static constexpr auto kTimeout = 20s;  // per echo

  explicit EchoTarget(Delay delay) : plan(std::make_shared<std::atomic<long long>>(-1)) {
    Set(delay);
    peer = StartEchoPeer(plan);
  }
  bool Ready() const { return peer != nullptr; }
  // Only one responder may live at a time (each would answer every echo), so the
  // peer's plan is changed in place: the delay in ms, or -1 to hang.
  void Set(Delay delay) { *plan = delay ? delay->count() : -1; }
  // A run waits on an echo that will not be answered once the second one is out.
  bool Waiting() const { return peer->Seen().size() >= 2; }
  void ExpectPeerSaw(int runs) const { EXPECT_EQ(peer->Seen().size(), std::size_t(runs * kCount)); }
  auto Run(const util::Context& ctx) { return checker.Run(ctx); }
  std::string Says(const std::string& why) const { return why; }

  std::shared_ptr<std::atomic<long long>> plan;
  std::unique_ptr<IcmpResponder> peer;
  Checker checker{"127.0.0.1", kCount, 10ms, kTimeout};
};

struct Ping {
  using Target = EchoTarget<PingChecker>;
  using Result = PingResult;
  static constexpr auto kCount = Target::kCount;

  static const std::optional<util::Error>& ErrorOf(const Result& r) { return r.Error; }
  static Duration Measured(const Result& r) { return r.Latency; }
  static bool Answered(const Result& r) { return !r.Error && r.Sent == kCount && r.Received == kCount; }
  // The echoes begun before the end are counted; a run cut short reports no figures.
  static void ExpectCutShort(const Result& r) {
    EXPECT_EQ(r.Sent, 2);
    EXPECT_EQ(r.Received, 1);
    EXPECT_EQ(r.Latency, Duration{0});
    EXPECT_EQ(r.PacketLoss, 0.0);
  }
  static void ExpectNothingMeasured(const Result& r) {
    EXPECT_EQ(r.Sent, 0);
    EXPECT_EQ(r.Received, 0);
    EXPECT_EQ(r.Latency, Duration{0});
    EXPECT_EQ(r.AvgRTT, Duration{0});
    EXPECT_EQ(r.MinRTT, Duration{0});
    EXPECT_EQ(r.MaxRTT, Duration{0});
    EXPECT_EQ(r.Jitter, Duration{0});
    EXPECT_EQ(r.PacketLoss, 0.0);
  }
  // Targets that fail on their own: a name that does not resolve; ::1, which has no
  // address in a namespace without IPv6 and answers where there is one.
  struct Failing {
    PingChecker unknown{"no-such-host.invalid", kCount, 10ms, 1s};
    PingChecker v6{"::1", kCount, 10ms, 1s};
    void Round() {
      unknown.Run(Background());
      v6.Run(Background());
    }
  };
};

// The same echoes, sent to a gateway given as an address: every run probes it.
struct Gateway {
  using Target = EchoTarget<GatewayChecker>;
  using Result = GatewayResult;
  static constexpr auto kCount = Target::kCount;

  static bool Probed(const Result& r) { return r.State == GatewayResult::Kind::Probed && r.Address == "127.0.0.1"; }
  static const std::optional<util::Error>& ErrorOf(const Result& r) { return r.Ping.Error; }
  static Duration Measured(const Result& r) { return r.Ping.Latency; }
  static bool Answered(const Result& r) { return Probed(r) && Ping::Answered(r.Ping); }
  static void ExpectCutShort(const Result& r) {
    EXPECT_TRUE(Probed(r));
    Ping::ExpectCutShort(r.Ping);
  }
  static void ExpectNothingMeasured(const Result& r) {
    EXPECT_TRUE(Probed(r));
    Ping::ExpectNothingMeasured(r.Ping);
  }
  // No echoes asked for; no default route in the namespace; a name that does not resolve.
  struct Failing {
    GatewayChecker none{"none", kCount, 10ms, 1s};
    GatewayChecker automatic{"auto", kCount, 10ms, 1s};
    GatewayChecker unknown{"no-such-host.invalid", kCount, 10ms, 1s};
    void Round() {
      none.Run(Background());
      automatic.Run(Background());
      unknown.Run(Background());
    }
  };
};

// One A query over UDP to a scripted responder; c-ares gives up after its own 3 s.
struct Dns {
  using Result = DNSResult;
  static constexpr auto kTimeout = 3s;
  struct Target {
    explicit Target(Delay delay) : peer(delay ? DnsMode::Answer : DnsMode::Silent, delay.value_or(0ms)) {}
    DnsResponder peer;
    bool Ready() const { return true; }
    void Set(Delay delay) { peer.Set(delay ? DnsMode::Answer : DnsMode::Silent, delay.value_or(0ms)); }
    bool Waiting() const { return !peer.Queries().empty(); }
    void ExpectPeerSaw(int runs) const { EXPECT_EQ(peer.Queries().size(), std::size_t(runs)); }
    DNSChecker checker{"example.test", peer.Address()};
    Result Run(const util::Context& ctx) { return checker.Run(ctx); }
    std::string Says(const std::string& why) const { return "lookup example.test. on " + peer.Address() + ": " + why; }
  };
  static const std::optional<util::Error>& ErrorOf(const Result& r) { return r.Error; }
  static Duration Measured(const Result& r) { return r.ResolveTime; }
  static bool Answered(const Result& r) { return r.Success && !r.Error; }
  static void ExpectCutShort(const Result& r) {
    EXPECT_FALSE(r.Success);
    EXPECT_GT(r.ResolveTime, Duration{0});
    EXPECT_LT(r.ResolveTime, kTimeout);
  }
  static void ExpectNothingMeasured(const Result& r) { EXPECT_FALSE(r.Success); }
  // A server that refuses; a server address that is not one.
  struct Failing {
    RefusingPort closed{SOCK_DGRAM};
    DNSChecker refused{"example.test", closed.Address()};
    DNSChecker bad{"example.test", "nonsense"};
    void Round() {
      refused.Run(Background());
      bad.Run(Background());
    }
  };
};

// One GET to a scripted HTTP server, up to the response headers.
struct Http {
  using Result = HTTPResult;
  static constexpr auto kTimeout = 20s;
  struct Target {
    explicit Target(Delay delay) : peer(delay ? 204 : 0, delay.value_or(0ms)) {}
    HttpFixture peer;
    bool Ready() const { return true; }
    void Set(Delay delay) { peer.Set(delay ? 204 : 0, delay.value_or(0ms)); }
    bool Waiting() const { return peer.Requests() >= 1; }
    void ExpectPeerSaw(int runs) const {
      EXPECT_EQ(peer.Requests(), runs);
      EXPECT_LE(peer.Connections(), runs * 3 / 4);  // idle connections were reused in the second round
    }
    HTTPChecker checker{peer.URL(), kTimeout};
    Result Run(const util::Context& ctx) { return checker.Run(ctx); }
    std::string Says(const std::string& why) const { return "Get \"" + peer.URL() + "\": " + why; }
  };
  static const std::optional<util::Error>& ErrorOf(const Result& r) { return r.Error; }
  static Duration Measured(const Result& r) { return r.TTFB; }
  static bool Answered(const Result& r) { return r.Success && !r.Error && r.Status == 204; }
  static void ExpectCutShort(const Result& r) {
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.TTFB, Duration{0});
    EXPECT_GT(r.Total, Duration{0});
    EXPECT_LT(r.Total, kTimeout);
  }
  static void ExpectNothingMeasured(const Result& r) {
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.TTFB, Duration{0});
    EXPECT_FALSE(r.Success);
  }
  // A server that answers with a body (left unread), one that refuses, a URL that is
  // not one.
  struct Failing {
    HttpFixture withBody{503};
    RefusingPort closed{SOCK_STREAM};
    HTTPChecker body{withBody.URL(), 3s};
    HTTPChecker refused{"http://" + closed.Address() + "/", 3s};
    HTTPChecker malformed{"http://[::1", 3s};
    void Round() {
      body.Run(Background());
      refused.Run(Background());
      malformed.Run(Background());
    }
  };
};

template <class P>
class CheckerContract : public ::testing::Test {
 protected:
  void SetUp() override { ORVANE_REQUIRE_NETNS(); }
};

using Checkers = ::testing::Types<Ping, Gateway, Dns, Http>;
class CheckerNames {
 public:
  template <class P>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<P, Ping>) return "Ping";
    if constexpr (std::is_same_v<P, Gateway>) return "Gateway";
    if constexpr (std::is_same_v<P, Dns>) return "DNS";
    return "HTTP";
  }
};
TYPED_TEST_SUITE(CheckerContract, Checkers, CheckerNames);

// Cancelled once the peer holds the request the run waits on: the run ends with the
// cancellation, not with its own timeout.
TYPED_TEST(CheckerContract, CancellationEndsAWaitBeforeTheTimeout) {
  using P = TypeParam;
  typename P::Target target(std::nullopt);
  ASSERT_TRUE(target.Ready());
  CancelWhen cancel([&] { return target.Waiting(); });
  const auto r = target.Run(cancel.Context());
  EXPECT_TRUE(cancel.Fired()) << "the run ended before the peer held its request";
  const auto& err = P::ErrorOf(r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(util::ErrorKind::Canceled)) << err->Message();
  EXPECT_EQ(err->Message(), target.Says("context canceled"));
  P::ExpectCutShort(r);
}

TYPED_TEST(CheckerContract, DeadlineEndsAWaitBeforeTheTimeout) {
  using P = TypeParam;
  typename P::Target target(std::nullopt);
  ASSERT_TRUE(target.Ready());
  const auto r = target.Run(Background().WithTimeout(300ms));
  const auto& err = P::ErrorOf(r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(util::ErrorKind::DeadlineExceeded)) << err->Message();
  EXPECT_EQ(err->Message(), target.Says("context deadline exceeded"));
  P::ExpectCutShort(r);
}

// A cycle that ended before the run began: nothing measured, and the reason given.
TYPED_TEST(CheckerContract, ACycleAlreadyOverEndsTheRunAtOnce) {
  using P = TypeParam;
  typename P::Target target(0ms);
  ASSERT_TRUE(target.Ready());
  ASSERT_TRUE(P::Answered(target.Run(Background())));  // whatever is set up lazily is there

  auto r = target.Run(CancelledContext());
  ASSERT_TRUE(P::ErrorOf(r));
  EXPECT_TRUE(P::ErrorOf(r)->Is(util::ErrorKind::Canceled));
  EXPECT_EQ(P::ErrorOf(r)->Message(), target.Says("context canceled"));
  P::ExpectNothingMeasured(r);

  r = target.Run(Background().WithTimeout(-1s));
  ASSERT_TRUE(P::ErrorOf(r));
  EXPECT_TRUE(P::ErrorOf(r)->Is(util::ErrorKind::DeadlineExceeded));
  EXPECT_EQ(P::ErrorOf(r)->Message(), target.Says("context deadline exceeded"));
  P::ExpectNothingMeasured(r);

  EXPECT_TRUE(P::Answered(target.Run(Background())));  // and the checker still works
}

// Two rounds of four runs at once on one checker: each gets its own answer, timed
// from its own request (the peer answers each after 30 ms), and sends its requests
// once.
TYPED_TEST(CheckerContract, OverlappingRunsEachGetTheirAnswer) {
  using P = TypeParam;
  typename P::Target target(30ms);
  ASSERT_TRUE(target.Ready());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<typename P::Result> results(4);
    {
      std::vector<std::jthread> runs;
      for (auto& r : results) runs.emplace_back([&target, &r] { r = target.Run(Background()); });
    }
    for (const auto& r : results) {
      EXPECT_TRUE(P::Answered(r)) << (P::ErrorOf(r) ? P::ErrorOf(r)->Message() : "no error");
      EXPECT_GE(P::Measured(r), 30ms);
    }
  }
  target.ExpectPeerSaw(8);
}

// Every way a run can end, over and over, once the checker has set up what it keeps.
TYPED_TEST(CheckerContract, NoRunLeavesADescriptorOpen) {
  using P = TypeParam;
  typename P::Target target(0ms);
  typename P::Failing failing;
  ASSERT_TRUE(target.Ready());
  auto round = [&] {
    target.Set(0ms);
    target.Run(Background());
    target.Set(std::nullopt);
    target.Run(CancelledContext());
    target.Run(Background().WithTimeout(5ms));
    failing.Round();
  };
  for (int i = 0; i < 3; ++i) round();  // pools and lazily opened pieces fill up
  const int before = orvane::testing::OpenFdCount();
  for (int i = 0; i < 30; ++i) round();
  EXPECT_TRUE(orvane::testing::OpenFdsSettleAtMost(before))
      << orvane::testing::OpenFdCount() << " open, " << before << " before";
}

// The four checkers of a cycle against their peers: the target and the gateway both
// 127.0.0.1 (one responder answers the echoes of both), run as one set of probes.
struct Cycle {
  static constexpr std::int64_t kCount = 4;

  Cycle(Delay echo, Delay dns, Delay http)
      : plan(std::make_shared<std::atomic<long long>>(echo ? echo->count() : -1)),
        dnsPeer(dns ? DnsMode::Answer : DnsMode::Silent, dns.value_or(0ms)),
        httpPeer(http ? 204 : 0, http.value_or(0ms)) {
    icmp = StartEchoPeer(plan);
  }
  bool Ready() const { return icmp != nullptr; }
  // Each peer holds what it was sent: both echo runs wait on their second echo.
  bool EchoesWaiting() const { return icmp->Seen().size() >= 2 * 2; }
  bool DnsWaiting() const { return !dnsPeer.Queries().empty(); }
  bool HttpWaiting() const { return httpPeer.Requests() >= 1; }

  struct Records {
    PingResult ping;
    GatewayResult gateway;
    DNSResult dns;
    HTTPResult http;
  };
  Records Run(const util::Context& ctx) {
    Records r;
    {
      auto p = ping.NewProbe(r.ping);
      auto g = gateway.NewProbe(r.gateway);
      auto d = dns.NewProbe(r.dns);
      auto h = http.NewProbe(r.http);
      Probe* const all[] = {p.get(), g.get(), d.get(), h.get()};
      RunProbes(ctx, all);
    }
    return r;
  }

  std::shared_ptr<std::atomic<long long>> plan;  // the echoes' delay in ms, -1 to hang
  std::unique_ptr<IcmpResponder> icmp;
  DnsResponder dnsPeer;
  HttpFixture httpPeer;
  PingChecker ping{"127.0.0.1", kCount, 10ms, 20s};
  GatewayChecker gateway{"127.0.0.1", kCount, 10ms, 20s};
  DNSChecker dns{"example.test", dnsPeer.Address()};
  HTTPChecker http{httpPeer.URL(), 20s};
};

std::string Why(const std::optional<util::Error>& err) { return err ? err->Message() : "no error"; }

class ProbesTogether : public ::testing::Test {
 protected:
  void SetUp() override { ORVANE_REQUIRE_NETNS(); }
};

// Each probe is timed from its own request (every peer answers after 30 ms), and each
// peer sees its requests once.
TEST_F(ProbesTogether, EachGetsItsOwnAnswer) {
  Cycle cycle(30ms, 30ms, 30ms);
  ASSERT_TRUE(cycle.Ready());
  const auto r = cycle.Run(Background());
  EXPECT_TRUE(Ping::Answered(r.ping)) << Why(r.ping.Error);
  EXPECT_TRUE(Gateway::Answered(r.gateway)) << Why(r.gateway.Ping.Error);
  EXPECT_TRUE(Dns::Answered(r.dns)) << Why(r.dns.Error);
  EXPECT_TRUE(Http::Answered(r.http)) << Why(r.http.Error);
  EXPECT_GE(r.ping.MinRTT, 30ms);
  EXPECT_GE(r.gateway.Ping.MinRTT, 30ms);
  EXPECT_GE(r.dns.ResolveTime, 30ms);
  EXPECT_GE(r.http.TTFB, 30ms);
  EXPECT_EQ(cycle.icmp->Seen().size(), std::size_t(2 * Cycle::kCount));
  EXPECT_EQ(cycle.dnsPeer.Queries().size(), 1u);
  EXPECT_EQ(cycle.httpPeer.Requests(), 1);
}

// A peer that never answers holds up only its own probe: the others finish with their
// answers, and the cycle's deadline ends the one left waiting, cut short.
TEST_F(ProbesTogether, AHangingPeerHoldsOnlyItsOwnProbe) {
  enum class Hang { Echoes, Dns, Http };
  for (Hang hang : {Hang::Echoes, Hang::Dns, Hang::Http}) {
    SCOPED_TRACE(static_cast<int>(hang));
    const auto delay = [&](Hang h) { return hang == h ? Delay() : Delay(0ms); };
    Cycle cycle(delay(Hang::Echoes), delay(Hang::Dns), delay(Hang::Http));
    ASSERT_TRUE(cycle.Ready());
    const auto r = cycle.Run(Background().WithTimeout(1s));
    const auto expectDeadline = [](const std::optional<util::Error>& err) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Is(util::ErrorKind::DeadlineExceeded)) << err->Message();
    };
    if (hang == Hang::Echoes) {
      expectDeadline(r.ping.Error);
      Ping::ExpectCutShort(r.ping);
      expectDeadline(r.gateway.Ping.Error);
      Gateway::ExpectCutShort(r.gateway);
    } else {
      EXPECT_TRUE(Ping::Answered(r.ping)) << Why(r.ping.Error);
      EXPECT_TRUE(Gateway::Answered(r.gateway)) << Why(r.gateway.Ping.Error);
    }
    if (hang == Hang::Dns) {
      expectDeadline(r.dns.Error);
      Dns::ExpectCutShort(r.dns);
    } else {
      EXPECT_TRUE(Dns::Answered(r.dns)) << Why(r.dns.Error);
    }
    if (hang == Hang::Http) {
      expectDeadline(r.http.Error);
      Http::ExpectCutShort(r.http);
    } else {
      EXPECT_TRUE(Http::Answered(r.http)) << Why(r.http.Error);
    }
  }
}

// Cancelled while every peer holds a request: each probe ends with the cancellation,
// cut short, well before any of their timeouts.
TEST_F(ProbesTogether, CancellationEndsEveryProbe) {
  Cycle cycle(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(cycle.Ready());
  CancelWhen cancel([&] { return cycle.EchoesWaiting() && cycle.DnsWaiting() && cycle.HttpWaiting(); });
  const auto r = cycle.Run(cancel.Context());
  EXPECT_TRUE(cancel.Fired()) << "the run ended before every peer held its request";
  for (const auto* err : {&r.ping.Error, &r.gateway.Ping.Error, &r.dns.Error, &r.http.Error}) {
    ASSERT_TRUE(*err);
    EXPECT_TRUE((*err)->Is(util::ErrorKind::Canceled)) << (*err)->Message();
  }
  EXPECT_EQ(r.dns.Error->Message(), "lookup example.test. on " + cycle.dnsPeer.Address() + ": context canceled");
  EXPECT_EQ(r.http.Error->Message(), "Get \"" + cycle.httpPeer.URL() + "\": context canceled");
  Ping::ExpectCutShort(r.ping);
  Gateway::ExpectCutShort(r.gateway);
  Dns::ExpectCutShort(r.dns);
  Http::ExpectCutShort(r.http);
}

TEST_F(ProbesTogether, NoRunLeavesADescriptorOpen) {
  Cycle cycle(0ms, 0ms, 0ms);
  ASSERT_TRUE(cycle.Ready());
  auto round = [&] {
    *cycle.plan = 0;
    cycle.dnsPeer.Set(DnsMode::Answer);
    cycle.httpPeer.Set(204);
    cycle.Run(Background());
    *cycle.plan = -1;
    cycle.dnsPeer.Set(DnsMode::Silent);
    cycle.httpPeer.Set(0);
    cycle.Run(CancelledContext());
    cycle.Run(Background().WithTimeout(5ms));
  };
  for (int i = 0; i < 3; ++i) round();
  const int before = orvane::testing::OpenFdCount();
  for (int i = 0; i < 20; ++i) round();
  EXPECT_TRUE(orvane::testing::OpenFdsSettleAtMost(before))
      << orvane::testing::OpenFdCount() << " open, " << before << " before";
}

}  // namespace
}  // namespace orvane::checker
