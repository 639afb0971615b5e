// Whole check cycles with the real checkers against loopback peers, scored by the
// aggregator as the running program wires them.

#include "checker/scheduler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checker/aggregator.hpp"
#include "support/netns.hpp"
#include "unit/checker/helpers.hpp"

namespace orvane::checker {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ExpectAllZero;
using orvane::testing::LogCapture;
using orvane::testing::Recorder;
using orvane::testing::TempConfigFile;

// A socket bound to 127.0.0.1 on a port of the kernel's choice.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A UDP port that nobody listens on: queries to it are refused or time out.
std::string ClosedUDPAddress() {
  LoopbackSocket s(SOCK_DGRAM);
  return s.Address();
}

struct Query {
  std::vector<std::uint8_t> bytes;
  sockaddr_in from;
};

// Waits up to `bound` for one datagram on `fd`.
std::optional<Query> ReadQuery(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
  Query q;
  q.bytes.resize(1500);
  socklen_t len = sizeof q.from;
  ssize_t n = ::recvfrom(fd, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
  if (n < 12) return std::nullopt;
  q.bytes.resize(static_cast<std::size_t>(n));
  return q;
}

// The query turned into an empty "no error" answer to itself.
void Answer(int fd, Query q) {
  q.bytes[2] |= 0x80;  // QR: a response
  q.bytes[3] = 0x80;   // recursion available, rcode 0
  ::sendto(fd, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), sizeof q.from);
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

  Rig(std::string dnsServer, std::string httpAddress, const config::Manager* mgr)
      : dns("example.test", std::move(dnsServer)),
        http("http://" + httpAddress + "/generate_204", 3s),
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
  LoopbackSocket closedTCP(SOCK_STREAM);  // bound, never listening: connections are refused
  const std::string dnsServer = ClosedUDPAddress();
  Rig rig(dnsServer, closedTCP.Address(), nullptr);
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
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[scheduler] check complete: ping=true dns=false http=false"});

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

TEST(SchedulerCycle, DisabledChecksDoNotRun) {
  ORVANE_REQUIRE_NETNS();
  LoopbackSocket dnsPeer(SOCK_DGRAM);
  LoopbackSocket closedTCP(SOCK_STREAM);
  TempConfigFile file;
  config::Manager mgr(file.Path());
  mgr.Override([](config::AppConfig& c) { c.Checks = {false, false, false}; });
  Rig rig(dnsPeer.Address(), closedTCP.Address(), &mgr);
  LogCapture log("[");

  rig.scheduler.CheckNow(util::Context::Background());

  ASSERT_EQ(rig.cycles.Items().size(), 1u);
  ExpectAllZero(rig.cycles.Items()[0]);
  EXPECT_FALSE(ReadQuery(dnsPeer.Fd(), 0ms));  // no DNS query was sent
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[scheduler] check complete: ping=false dns=false http=false",
                                                   "[quality] OFFLINE"}));
  EXPECT_FALSE(rig.aggregator.GetReport().Connected);
}

TEST(SchedulerCycle, CheckNowDuringATimedCycleBothReachTheListeners) {
  ORVANE_REQUIRE_NETNS();
  LoopbackSocket dnsPeer(SOCK_DGRAM);
  LoopbackSocket closedTCP(SOCK_STREAM);
  Rig rig(dnsPeer.Address(), closedTCP.Address(), nullptr);  // 30 s interval
  std::stop_source root;

  rig.scheduler.Start(util::Context::WithToken(root.get_token()));
  // The loop's first cycle is under way once its query arrives; it is held there
  // until the requested cycle's query has arrived too.
  auto first = ReadQuery(dnsPeer.Fd(), 5000ms);
  ASSERT_TRUE(first);
  std::thread requester([&] { rig.scheduler.CheckNow(util::Context::Background()); });
  auto second = ReadQuery(dnsPeer.Fd(), 5000ms);
  Answer(dnsPeer.Fd(), *first);
  if (second) Answer(dnsPeer.Fd(), *second);
  const auto requesterId = requester.get_id();
  requester.join();
  ASSERT_TRUE(second);

  ASSERT_TRUE(rig.cycles.WaitFor(2));
  const auto tasks = rig.cycleTasks.Items();
  EXPECT_NE(tasks[0], tasks[1]);
  EXPECT_TRUE(tasks[0] == requesterId || tasks[1] == requesterId);
  for (const CheckResult& r : rig.cycles.Items()) {
    EXPECT_TRUE(r.DNS.Success) << (r.DNS.Error ? r.DNS.Error->Message() : "");
    EXPECT_EQ(r.Ping.Received, 4);
  }
  EXPECT_TRUE(rig.reports.WaitFor(2));
  root.request_stop();
}

TEST(SchedulerCycle, CancellingTheRootContextCutsTheCycleShortAndEndsTheLoop) {
  ORVANE_REQUIRE_NETNS();
  LoopbackSocket silentDNS(SOCK_DGRAM);  // reads queries, never answers
  LoopbackSocket closedTCP(SOCK_STREAM);
  Rig rig(silentDNS.Address(), closedTCP.Address(), nullptr);
  std::stop_source root;

  rig.scheduler.Start(util::Context::WithToken(root.get_token()));
  ASSERT_TRUE(ReadQuery(silentDNS.Fd(), 5000ms));
  const auto cancelledAt = std::chrono::steady_clock::now();
  root.request_stop();

  ASSERT_TRUE(rig.cycles.WaitFor(1));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s);  // not the 3 s DNS timeout
  const CheckResult r = rig.cycles.Items()[0];
  ASSERT_TRUE(r.DNS.Error);
  EXPECT_TRUE(r.DNS.Error->Is(util::ErrorKind::Canceled)) << r.DNS.Error->Message();
  EXPECT_TRUE(SchedulerInspector::WaitForLoops(rig.scheduler, 0, 2000ms));
  EXPECT_EQ(rig.cycles.Items().size(), 1u);
}

}  // namespace
}  // namespace orvane::checker
