// The ping checker against the kernel's echo on 127.0.0.1 and against a raw-socket
// responder that delays, drops and garbles replies, in a private namespace.

#include "checker/ping.hpp"

#include <fcntl.h>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <iomanip>
#include <regex>
#include <thread>

#include "checker/arrival.hpp"
#include "checker/icmp.hpp"
#include "checker/ping_stats.hpp"
#include "support/cancel.hpp"
#include "support/icmp_responder.hpp"
#include "support/netns.hpp"
#include "unit/quality/helpers.hpp"

namespace orvane::checker {
namespace {

using namespace std::chrono_literals;
using orvane::testing::EchoPlan;
using orvane::testing::IcmpResponder;
using orvane::testing::LogCapture;
using Clock = std::chrono::steady_clock;

std::unique_ptr<IcmpResponder> responder(IcmpResponder::Plan plan) {
  std::string why;
  auto r = IcmpResponder::Start(std::move(plan), &why);
  if (!r) ADD_FAILURE() << "no ICMP responder: " << why;
  return r;
}

bool writeSysctl(const char* path, const char* value) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value, std::strlen(value)) > 0;
  ::close(fd);
  return ok;
}

void expectNoMeasurement(const PingResult& r) {
  EXPECT_EQ(r.Latency, Duration{0});
  EXPECT_EQ(r.AvgRTT, Duration{0});
  EXPECT_EQ(r.MinRTT, Duration{0});
  EXPECT_EQ(r.MaxRTT, Duration{0});
  EXPECT_EQ(r.Jitter, Duration{0});
  EXPECT_EQ(r.PacketLoss, 0.0);
}

TEST(IcmpMessage, EncodeThenDecodeGivesTheEchoBack) {
  const std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
  auto bytes = icmp::EncodeEcho(0xbeef, 3, data);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(icmp::Checksum(bytes), 0);  // a correct checksum sums to zero
  auto m = icmp::Decode(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, icmp::kEchoRequest);
  EXPECT_EQ(m->code, 0);
  EXPECT_EQ(m->id, 0xbeef);
  EXPECT_EQ(m->seq, 3);
  EXPECT_EQ(m->data, std::vector<std::uint8_t>(data.begin(), data.end()));
}

TEST(IcmpMessage, BrokenMessagesDoNotDecode) {
  auto good = icmp::EncodeEcho(1, 2, std::array<std::uint8_t, 3>{9, 9, 9});  // odd length
  ASSERT_TRUE(icmp::Decode(good));
  auto badSum = good;
  badSum[9] ^= 0xff;
  std::vector<std::uint8_t> echoHeaderCut = {0, 0, 0xff, 0xff, 0, 0};  // checksum right, 6 bytes
  const std::vector<std::vector<std::uint8_t>> cases = {{}, {0, 0, 0}, badSum, echoHeaderCut};
  for (const auto& c : cases) EXPECT_FALSE(icmp::Decode(c)) << "length " << c.size();
}

// The kernel switches its receive stamps on a moment after a socket first asks, and
// off when the last such socket closes; a datagram that came in between is stamped
// when it is read. Sockets opened per run then lose the stamp of their first reply,
// and its round trip takes in however long we were slow to read it. A checker keeps
// the stamps on for the process, so a fresh socket's first datagram keeps its own.
TEST(PingChecker, AFreshSocketsFirstDatagramIsStampedWhenItCame) {
  ORVANE_REQUIRE_NETNS();
  PingChecker checker("127.0.0.1", 1, 10ms, 1s);
  // The first round only lets the kernel's deferred switch run, however late.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EnableArrivalStamps(in);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(in, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto sent = Clock::now();
    ASSERT_EQ(::sendto(out, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 1);
    std::this_thread::sleep_for(50ms);  // read late, as a busy process would
    char buf[8];
    Clock::time_point arrival;
    ASSERT_EQ(RecvWithArrival(in, buf, sizeof buf, 0, nullptr, nullptr, sent, &arrival), 1);
    if (round > 0) {
      EXPECT_LT(arrival - sent, 25ms);
    }
    ::close(in);
    ::close(out);
    std::this_thread::sleep_for(20ms);  // as between cycles: long enough for the switch off
  }
}

TEST(PingChecker, KernelEchoAnswersEveryEcho) {
  ORVANE_REQUIRE_NETNS();
  LogCapture log("[ping]");
  PingChecker p("127.0.0.1", 4, 100ms, 1s);
  auto start = Clock::now();
  PingResult r = p.Run(util::Context::Background());
  auto took = Clock::now() - start;

  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Sent, 4);
  EXPECT_EQ(r.Received, 4);
  EXPECT_EQ(r.PacketLoss, 0.0);
  EXPECT_EQ(r.Latency, r.AvgRTT);
  EXPECT_GT(r.MinRTT, Duration{0});
  EXPECT_LE(r.MinRTT, r.Latency);
  EXPECT_LE(r.Latency, r.MaxRTT);
  EXPECT_TRUE(p.IsConnected());
  // The pause follows every echo, the last one too.
  EXPECT_GE(took, 400ms);
  // Each echo's round trip, then its pause, lie within the run, one after the other:
  // the round trips cannot add up to more than the run left beside its pauses.
  EXPECT_LE(r.MaxRTT + 3 * r.MinRTT + 4 * 100ms, took);

  ASSERT_TRUE(log.WaitFor(1));
  static const std::regex line(
      R"(\[ping\] 127\.0\.0\.1: latency=[0-9.]+(µs|ms|s) jitter=([0-9.]+(µs|ms)|0s) loss=0\.0% sent=4 recv=4)");
  EXPECT_TRUE(std::regex_match(log.Lines()[0], line)) << log.Lines()[0];
}

// A gateway may be an IPv6 router: echoes to an IPv6 address go over an ICMPv6 socket.
TEST(PingChecker, IPv6TargetsAreAnsweredToo) {
  ORVANE_REQUIRE_NETNS();
  if (std::ifstream("/proc/net/if_inet6").peek() == std::char_traits<char>::eof()) {
    ORVANE_SKIP() << "no IPv6 address on loopback in this namespace";
  }
  PingChecker p("::1", 3, 10ms, 1s);
  PingResult r = p.Run(util::Context::Background());
  EXPECT_FALSE(r.Error) << r.Error->Message();
  EXPECT_EQ(r.Sent, 3);
  EXPECT_EQ(r.Received, 3);
  EXPECT_TRUE(p.IsConnected());
}

TEST(PingStatistics, MeanExtremesAndJitter) {
  struct Case {
    std::vector<Duration> rtts;
    Duration mean, min, max, jitter;
  };
  const Case cases[] = {
      {{}, 0ns, 0ns, 0ns, 0ns},
      {{7ms}, 7ms, 7ms, 7ms, 0ns},
      // J = 20 ms / 16 = 1.25 ms, then 1.25 + (10 - 1.25) / 16 = 1.796875 ms.
      {{10ms, 30ms, 20ms}, 20ms, 10ms, 30ms, 1796875ns},
      // The mean and the jitter are truncated: 5/2 ns -> 2 ns; 1/16 ns -> 0.
      {{2ns, 3ns}, 2ns, 2ns, 3ns, 0ns},
      // 17 ns / 16 = 1.0625 ns -> 1 ns; a fall counts as much as a rise.
      {{20ns, 3ns}, 11ns, 3ns, 20ns, 1ns},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    RttSummary s = SummarizeRtts(c.rtts);
    EXPECT_EQ(s.Mean, c.mean);
    EXPECT_EQ(s.Min, c.min);
    EXPECT_EQ(s.Max, c.max);
    EXPECT_EQ(s.Jitter, c.jitter);
  }
}

// The lost share is divided out before it is made a percentage: where that rounds
// differently, the figure is the one below, never 33.333333333333336 (1 of 3 lost),
// 66.66666666666667 (2 of 3) or 83.33333333333333 (5 of 6).
TEST(PingStatistics, LossDividesFirst) {
  struct Case {
    std::int64_t sent, received;
    double loss;
  };
  const Case cases[] = {
      {0, 0, 0}, {4, 4, 0}, {4, 1, 75}, {4, 0, 100}, {10, 3, 70},
      {3, 2, 33.33333333333333}, {3, 1, 66.66666666666666}, {6, 1, 83.33333333333334},
  };
  for (const Case& c : cases) {
    const double loss = LossPercent(c.sent, c.received);
    EXPECT_EQ(loss, c.loss) << c.received << " of " << c.sent << " came back: " << std::setprecision(17) << loss;
  }
}

// The run's figures come from the replies' times: delays of 10, 30 and 20 ms.
TEST(PingChecker, StatisticsFollowTheRoundTripTimes) {
  ORVANE_REQUIRE_NETNS();
  auto peer = responder([](std::uint16_t seq) {
    static const std::chrono::milliseconds delays[] = {10ms, 30ms, 20ms};
    return EchoPlan{.delay = delays[seq % 3]};
  });
  ASSERT_TRUE(peer);
  PingChecker p("127.0.0.1", 3, 10ms, 1s);
  PingResult r = p.Run(util::Context::Background());

  ASSERT_EQ(r.Received, 3);
  // A busy machine can make a reply late, never early.
  EXPECT_GE(r.MinRTT, 10ms);
  EXPECT_GE(r.MaxRTT, 30ms);
  EXPECT_GE(r.Latency, 20ms);
  EXPECT_EQ(r.AvgRTT, r.Latency);
  EXPECT_LT(r.MinRTT, r.Latency);
  EXPECT_LT(r.Latency, r.MaxRTT);
  EXPECT_GT(r.Jitter, 500us);
  // The round trips' steps lie within their spread, however late a reply came.
  EXPECT_LE(r.Jitter, r.MaxRTT - r.MinRTT);
}

TEST(PingChecker, OneReplyInFour) {
  ORVANE_REQUIRE_NETNS();
  auto peer = responder([](std::uint16_t seq) { return EchoPlan{.drop = seq != 1}; });
  ASSERT_TRUE(peer);
  PingChecker p("127.0.0.1", 4, 10ms, 150ms);
  PingResult r = p.Run(util::Context::Background());

  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Sent, 4);
  EXPECT_EQ(r.Received, 1);
  EXPECT_EQ(r.PacketLoss, 75.0);
  EXPECT_EQ(r.Jitter, Duration{0});
  EXPECT_EQ(r.MinRTT, r.MaxRTT);
  EXPECT_EQ(r.Latency, r.MinRTT);
  EXPECT_TRUE(p.IsConnected());
  EXPECT_EQ(peer->Seen(), (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

// Messages that are not this echo's reply are skipped and do not end or extend the wait.
TEST(PingChecker, StrayRepliesAreSkipped) {
  ORVANE_REQUIRE_NETNS();
  struct Case {
    const char* name;
    EchoPlan plan;
    std::int64_t received;
  };
  const Case cases[] = {
      {"foreign sequence, then the reply", {.delay = 40ms, .foreignFirst = true}, 2},
      {"bad checksum, then the reply", {.delay = 40ms, .brokenFirst = true}, 2},
      {"foreign sequence and bad checksum only", {.drop = true, .foreignFirst = true, .brokenFirst = true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = responder([plan = c.plan](std::uint16_t) { return plan; });
    ASSERT_TRUE(peer);
    // A generous wait where replies are expected, so a busy machine cannot lose them.
    const auto timeout = c.received > 0 ? 2000ms : 200ms;
    PingChecker p("127.0.0.1", 2, 10ms, timeout);
    auto start = Clock::now();
    PingResult r = p.Run(util::Context::Background());
    auto took = Clock::now() - start;
    EXPECT_FALSE(r.Error);
    EXPECT_EQ(r.Sent, 2);
    EXPECT_EQ(r.Received, c.received);
    if (c.received > 0) {
      EXPECT_GE(r.MinRTT, 40ms);  // the stray message that came first did not count
    } else {
      EXPECT_GE(took, 2 * 200ms);  // each wait ran to its deadline
      EXPECT_FALSE(p.IsConnected());
    }
  }
}

TEST(PingChecker, LateReplyToThePreviousEchoIsNotCounted) {
  ORVANE_REQUIRE_NETNS();
  // Echo 0's reply comes after its 400 ms deadline, while echo 1 waits for its own,
  // which comes 200 ms after it was sent.
  auto peer = responder([](std::uint16_t seq) { return EchoPlan{.delay = seq == 0 ? 500ms : 200ms}; });
  ASSERT_TRUE(peer);
  PingChecker p("127.0.0.1", 2, 10ms, 400ms);
  PingResult r = p.Run(util::Context::Background());
  EXPECT_EQ(r.Sent, 2);
  EXPECT_EQ(r.Received, 1);
  EXPECT_EQ(r.PacketLoss, 50.0);
  EXPECT_GE(r.MinRTT, 200ms);
}

TEST(PingChecker, TargetsThatCannotBeReached) {
  ORVANE_REQUIRE_NETNS();
  PingChecker good("127.0.0.1", 1, 1ms, 1s);
  struct Case {
    const char* host;
    const char* errorPrefix;  // null: no error
  };
  const Case cases[] = {
      {"no-such-host.invalid", "resolve no-such-host.invalid: "},
      {"", "resolve : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    PingChecker p(c.host, 4, 100ms, 1s);
    ASSERT_FALSE(good.Run(util::Context::Background()).Error);
    PingResult r = p.Run(util::Context::Background());
    EXPECT_FALSE(p.IsConnected());
    if (c.errorPrefix) {
      ASSERT_TRUE(r.Error);
      EXPECT_EQ(r.Error->Message().rfind(c.errorPrefix, 0), 0u) << r.Error->Message();
      EXPECT_NE(r.Error->Cause(), nullptr);
      EXPECT_EQ(r.Sent, 0);
      EXPECT_EQ(r.Received, 0);
      expectNoMeasurement(r);
    } else {
      EXPECT_FALSE(r.Error);
      EXPECT_EQ(r.Sent, 4);
      EXPECT_EQ(r.Received, 0);
      EXPECT_EQ(r.PacketLoss, 100.0);
      EXPECT_EQ(r.Latency, Duration{0});
    }
  }
}

TEST(PingChecker, ZeroEchoes) {
  ORVANE_REQUIRE_NETNS();
  LogCapture log("[ping]");
  PingChecker p("127.0.0.1", 0, 100ms, 1s);
  PingResult r = p.Run(util::Context::Background());
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Sent, 0);
  EXPECT_EQ(r.PacketLoss, 0.0);
  EXPECT_FALSE(p.IsConnected());
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Lines()[0], "[ping] 127.0.0.1: latency=0s jitter=0s loss=0.0% sent=0 recv=0");
}

// However a run is cut short (a cycle over before it began, cancelled while an echo
// waits, out of time), it leaves the connected flag as the last finished run set it and
// writes no line: a cut run says nothing about the link. The errors and records of cut
// runs are checked for every checker in checker_contract_test.
TEST(PingChecker, CutRunsKeepTheConnectedFlagAndWriteNoLine) {
  ORVANE_REQUIRE_NETNS();
  auto peer = responder([](std::uint16_t seq) { return EchoPlan{.drop = seq != 0}; });
  ASSERT_TRUE(peer);
  PingChecker p("127.0.0.1", 1, 10ms, 1s);
  ASSERT_EQ(p.Run(util::Context::Background()).Received, 1);
  ASSERT_TRUE(p.IsConnected());
  p.SetCount(4);

  LogCapture log("[ping]");
  EXPECT_TRUE(p.Run(orvane::testing::CancelledContext()).Error);
  EXPECT_TRUE(p.IsConnected());
  EXPECT_TRUE(p.Run(util::Context::Background().WithTimeout(-1s)).Error);
  EXPECT_TRUE(p.IsConnected());

  const auto echoesBefore = peer->Seen().size();
  orvane::testing::CancelWhen cancel([&] { return peer->Seen().size() >= echoesBefore + 2; });
  PingResult r = p.Run(cancel.Context());  // echo 0 answered at once, echo 1 waiting
  EXPECT_TRUE(cancel.Fired());
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->Is(util::ErrorKind::Canceled));
  EXPECT_TRUE(p.IsConnected());

  r = p.Run(util::Context::Background().WithTimeout(300ms));
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->Is(util::ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(p.IsConnected());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(PingChecker, RefusedSocketIsExplainedOnce) {
  ORVANE_REQUIRE_NETNS();
  constexpr const char* kRange = "/proc/sys/net/ipv4/ping_group_range";
  ASSERT_TRUE(writeSysctl(kRange, "1 0"));  // nobody may open ICMP datagram sockets
  LogCapture log("[ping]");
  PingChecker p("127.0.0.1", 4, 100ms, 1s);
  PingResult a = p.Run(util::Context::Background());
  PingResult b = p.Run(util::Context::Background());
  ASSERT_TRUE(writeSysctl(kRange, "0 2147483647"));

  ASSERT_TRUE(a.Error);
  EXPECT_EQ(a.Error->Message().rfind("icmp listen: ", 0), 0u) << a.Error->Message();
  EXPECT_EQ(a.Sent, 0);
  EXPECT_FALSE(p.IsConnected());
  ASSERT_TRUE(b.Error);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("net.ipv4.ping_group_range=\"0 2147483647\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orvane::checker
