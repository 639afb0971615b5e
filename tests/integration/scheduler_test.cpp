// Whole check cycles with the real checkers against loopback peers, scored by the
// aggregator as the running program wires them.

#include "quality/scheduler.hpp"

#include <sys/socket.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quality/aggregator.hpp"
#include "support/dns_responder.hpp"
#include "support/http_fixture.hpp"
#include "support/icmp_responder.hpp"
#include "support/netns.hpp"
#include "unit/quality/helpers.hpp"

namespace orvane::quality {
namespace {

using namespace std::chrono_literals;
using namespace orvane::checker;
using orvane::testing::RefusingPort;
using orvane::testing::DnsMode;
using orvane::testing::DnsResponder;
using orvane::testing::Eventually;
using orvane::testing::ExpectAllZero;
using orvane::testing::EchoPlan;
using orvane::testing::HttpFixture;
using orvane::testing::IcmpResponder;
using orvane::testing::LogCapture;
using orvane::testing::Recorder;
using orvane::testing::TempConfigFile;

// True once the responder has read `n` queries; false after a bound.
bool WaitForQueries(const DnsResponder& dns, std::size_t n) {
  return Eventually([&] { return dns.Queries().size() >= n; });
}

struct Rig {
  // The fixed echo parameters of the running program.
  PingChecker ping{"127.0.0.1", 4, 100ms, 1s};
  DNSChecker dns;
  HTTPChecker http;
  TCPChecker tcp{"127.0.0.1", "443", 3s};
  Recorder<CheckResult> cycles;
  Recorder<std::thread::id> cycleTasks;
  Recorder<QualityReport> reports;
  QualityAggregator aggregator;
  Scheduler scheduler;  // last: its loops, which use all of the above, end first

  Rig(std::string dnsServer, std::string url, const config::Manager* mgr)
      : dns("example.test", std::move(dnsServer)),
        http(std::move(url), 3s),
        aggregator(mgr),
        scheduler(Checkers{&ping, &dns, &http, &tcp}, mgr) {
    scheduler.OnChange([this](CheckResult r) {
      aggregator.Update(r.Ping, r.DNS, r.HTTP);
      cycleTasks.Add(std::this_thread::get_id());
      cycles.Add(std::move(r));
    });
    aggregator.OnChange([this](QualityReport r) { reports.Add(std::move(r)); });
  }
};

TEST(SchedulerCycle, PingAnswersWhileDNSAndHTTPAreRefused) {
  ORVANE_REQUIRE_NETNS();
  RefusingPort dnsPort(SOCK_DGRAM), httpPort(SOCK_STREAM);
  const std::string dnsServer = dnsPort.Address();
  Rig rig(dnsServer, "http://" + httpPort.Address() + "/generate_204", nullptr);
  LogCapture log("[scheduler]");

  rig.scheduler.CheckNow(util::Context::Background());

  ASSERT_EQ(rig.cycles.Items().size(), 1u);
  const CheckResult r = rig.cycles.Items()[0];
  EXPECT_FALSE(r.Ping.Error);
  EXPECT_EQ(r.Ping.Sent, 4);
  EXPECT_EQ(r.Ping.Received, 4);
  EXPECT_TRUE(r.DNS.Error);
  EXPECT_FALSE(r.DNS.Success);
  EXPECT_EQ(r.DNS.Server, dnsServer);
  EXPECT_TRUE(r.HTTP.Error);
  EXPECT_EQ(r.HTTP.Status, 0);
  // Each failed check says why, after the summary.
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[scheduler] check complete: ping=true dns=false http=false");
  EXPECT_EQ(lines[1], "[scheduler] dns failed: lookup example.test. on " + dnsServer + ": connection refused");
  EXPECT_TRUE(lines[2].starts_with("[scheduler] http failed: Get \"" + r.HTTP.URL + "\": ")) << lines[2];
  EXPECT_NE(lines[2].find("onnect"), std::string::npos) << lines[2];

  ASSERT_TRUE(rig.reports.WaitFor(1));
  const QualityReport q = rig.aggregator.GetReport();
  EXPECT_TRUE(q.Connected);
  EXPECT_GT(q.Latency, 0ns);
  EXPECT_EQ(q.PacketLoss, 0);
  EXPECT_EQ(q.DNSTime, 0ns);
  EXPECT_EQ(q.TTFB, 0ns);
  // Ping terms only (75 at best), less 20 % for the two failed checks.
  EXPECT_GT(q.Score, 40);
  EXPECT_LE(q.Score, 60);
}

// Peers that never answer: the reason lines name the timeouts.
TEST(SchedulerCycle, SilentPeersAreLoggedAsTimeouts) {
  ORVANE_REQUIRE_NETNS();
  DnsResponder dnsPeer(DnsMode::Silent);
  HttpFixture httpPeer(204, 10s);
  Rig rig(dnsPeer.Address(), httpPeer.URL(), nullptr);
  LogCapture log("[scheduler]");

  rig.scheduler.CheckNow(util::Context::Background());

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "[scheduler] dns failed: lookup example.test. on " + dnsPeer.Address() + ": timeout");
  EXPECT_EQ(lines[2], "[scheduler] http failed: Get \"" + httpPeer.URL() + "\": timeout awaiting response headers");
}

TEST(SchedulerCycle, DisabledChecksDoNotRun) {
  ORVANE_REQUIRE_NETNS();
  DnsResponder dnsPeer;
  HttpFixture httpPeer;
  TempConfigFile file;
  config::Manager mgr(file.Path());
  mgr.Override([](config::AppConfig& c) { c.Checks = {false, false, false}; });
  Rig rig(dnsPeer.Address(), httpPeer.URL(), &mgr);
  LogCapture log("[");

  rig.scheduler.CheckNow(util::Context::Background());

  ASSERT_EQ(rig.cycles.Items().size(), 1u);
  ExpectAllZero(rig.cycles.Items()[0]);
  EXPECT_TRUE(dnsPeer.Queries().empty());
  EXPECT_EQ(httpPeer.Requests(), 0);
  // No "[ping]" line either: the ping checker did not run.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[scheduler] check complete: ping=false dns=false http=false",
                                                   "[quality] OFFLINE"}));
  EXPECT_FALSE(rig.aggregator.GetReport().Connected);
}

// The system call `tid` of this process is blocked in now, with its arguments; none
// while it runs (or when it cannot be read).
std::optional<std::vector<unsigned long>> BlockedSyscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  if (!(in >> nr) || nr == "running") return std::nullopt;
  std::vector<unsigned long> call{std::stoul(nr)};
  for (std::string arg; in >> arg;) call.push_back(std::stoul(arg, nullptr, 16));
  return call;
}

// A cycle's checks run on the task that runs the cycle, waiting on all their
// descriptors at once: while every peer holds its request (each answers after a
// while), that task is seen blocked in one ppoll on four descriptors: the target's and
// the gateway's echo sockets, the DNS socket and the HTTP connection.
TEST(SchedulerCycle, ACyclesChecksWaitTogetherOnItsOwnTask) {
  ORVANE_REQUIRE_NETNS();
  std::string why;
  auto echoes = IcmpResponder::Start([](std::uint16_t) { return EchoPlan{.delay = 150ms}; }, &why);
  ASSERT_TRUE(echoes) << "no ICMP responder: " << why;
  DnsResponder dnsPeer(DnsMode::Answer, 300ms);
  HttpFixture httpPeer(204, 300ms);
  PingChecker ping{"127.0.0.1", 4, 100ms, 1s};
  GatewayChecker gateway{"127.0.0.1", 4, 100ms, 1s};
  DNSChecker dns{"example.test", dnsPeer.Address()};
  HTTPChecker http{httpPeer.URL(), 3s};
  Recorder<CheckResult> cycles;
  Scheduler scheduler(Checkers{&ping, &dns, &http, nullptr, &gateway}, nullptr);
  scheduler.OnChange([&](CheckResult r) { cycles.Add(std::move(r)); });

  std::atomic<pid_t> cycleTask{0};
  std::atomic<bool> cycling{true};
  std::jthread runner([&] {
    cycleTask = ::gettid();
    for (int i = 0; i < 2; ++i) scheduler.CheckNow(util::Context::Background());
    cycling = false;
  });
  ASSERT_TRUE(Eventually([&] { return cycleTask != 0; }));
  unsigned long mostWaitedOn = 0;
  while (cycling) {
    if (auto call = BlockedSyscall(cycleTask); call && (*call)[0] == SYS_ppoll && call->size() > 2) {
      mostWaitedOn = std::max(mostWaitedOn, (*call)[2]);
    }
    std::this_thread::sleep_for(1ms);
  }
  runner.join();
  EXPECT_GE(mostWaitedOn, 4u);

  ASSERT_TRUE(cycles.WaitFor(2));
  for (const CheckResult& r : cycles.Items()) {
    EXPECT_EQ(r.Ping.Received, 4);
    EXPECT_EQ(r.Gateway.Ping.Received, 4);
    EXPECT_GE(r.Ping.MinRTT, 150ms);
    EXPECT_TRUE(r.DNS.Success) << (r.DNS.Error ? r.DNS.Error->Message() : "");
    EXPECT_EQ(r.HTTP.Status, 204);
  }
}

TEST(SchedulerCycle, CheckNowDuringATimedCycleBothReachTheListeners) {
  ORVANE_REQUIRE_NETNS();
  // Each answer waits a second, so the loop's cycle is still running when the
  // requested one starts.
  DnsResponder dnsPeer(DnsMode::Answer, 1s);
  HttpFixture httpPeer;
  Rig rig(dnsPeer.Address(), httpPeer.URL(), nullptr);  // 30 s interval
  std::stop_source root;

  rig.scheduler.Start(util::Context::WithToken(root.get_token()));
  ASSERT_TRUE(WaitForQueries(dnsPeer, 1));
  rig.scheduler.CheckNow(util::Context::Background());
  EXPECT_EQ(dnsPeer.Queries().size(), 2u);

  ASSERT_TRUE(rig.cycles.WaitFor(2));
  const auto tasks = rig.cycleTasks.Items();
  EXPECT_NE(tasks[0], tasks[1]);
  EXPECT_TRUE(tasks[0] == std::this_thread::get_id() || tasks[1] == std::this_thread::get_id());
  for (const CheckResult& r : rig.cycles.Items()) {
    EXPECT_TRUE(r.DNS.Success) << (r.DNS.Error ? r.DNS.Error->Message() : "");
    EXPECT_EQ(r.HTTP.Status, 204);
    EXPECT_EQ(r.Ping.Received, 4);
  }
  EXPECT_TRUE(rig.reports.WaitFor(2));
  root.request_stop();
}

TEST(SchedulerCycle, CancellingTheRootContextCutsTheCycleShortAndEndsTheLoop) {
  ORVANE_REQUIRE_NETNS();
  DnsResponder silentDNS(DnsMode::Silent);
  HttpFixture httpPeer;
  Rig rig(silentDNS.Address(), httpPeer.URL(), nullptr);
  std::stop_source root;

  rig.scheduler.Start(util::Context::WithToken(root.get_token()));
  ASSERT_TRUE(WaitForQueries(silentDNS, 1));
  root.request_stop();

  ASSERT_TRUE(rig.cycles.WaitFor(1));
  const CheckResult r = rig.cycles.Items()[0];  // canceled, not timed out
  ASSERT_TRUE(r.DNS.Error);
  EXPECT_TRUE(r.DNS.Error->Is(util::ErrorKind::Canceled)) << r.DNS.Error->Message();
  EXPECT_TRUE(SchedulerInspector::WaitForLoops(rig.scheduler, 0, 2000ms));
  EXPECT_EQ(rig.cycles.Items().size(), 1u);
}

}  // namespace
}  // namespace orvane::quality
