// The whole normal run against loopback peers, stopped by SIGTERM while a check, an
// event stream and an idle connection are open: it must return, and leave behind no
// thread of its own, so that the process can end the ordinary way.

#include "app/run.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integration/api_harness.hpp"
#include "support/dns_responder.hpp"
#include "support/http_fixture.hpp"
#include "support/netns.hpp"
#include "support/threads.hpp"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RawConn;
using testing::StreamReader;

// The port the run's interface reports in its "[api] Listening on" line among `lines`;
// 0 before that line.
std::uint16_t listeningPort(const std::vector<std::string>& lines) {
  constexpr std::string_view kListening = "[api] Listening on http://127.0.0.1:";
  for (const auto& line : lines) {
    if (line.starts_with(kListening)) return static_cast<std::uint16_t>(std::stoi(line.substr(kListening.size())));
  }
  return 0;
}

// SIGINT and SIGTERM blocked in this thread, so that every thread made from here on
// inherits the mask and the run's sigwait takes them; HOME in a fresh directory.
class RunNormalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_NETNS();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    char tmpl[] = "/tmp/orvane-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  // A headless run against the two peers, listening on a port of its own choosing
  // (port 0), which it reports in its log.
  static Options loopbackOptions(const testing::DnsResponder& dns, const testing::HttpFixture& http) {
    Options opts;
    opts.PingTarget = "127.0.0.1";
    opts.DNSServer = dns.Address();
    opts.DNSDomain = "example.test";
    opts.ProbeURL = http.URL();
    opts.Timeout = 3s;
    opts.APIAddr = "127.0.0.1:0";
    opts.Headless = true;
    return opts;
  }

  std::string home;
};

TEST_F(RunNormalTest, ReturnsOnSIGTERMWithNoThreadOfItsOwnLeft) {
  testing::DnsResponder dnsPeer;
  testing::HttpFixture httpPeer;
  const Options opts = loopbackOptions(dnsPeer, httpPeer);

  const auto before = testing::ThreadsOfThisProcess();
  LogCapture log("");
  const auto count = [&log](std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : log.Lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  auto run = std::async(std::launch::async, [&] { runNormal(opts); });
  ASSERT_TRUE(testing::Eventually([&] { return count("[quality]") > 0; }, 20s));
  const std::uint16_t port = listeningPort(log.Lines());
  ASSERT_NE(port, 0) << "no listening line";

  StreamReader stream(port);
  ASSERT_TRUE(stream.Next());  // the current report
  RawConn idle(port);
  RawConn check(port);
  check.Send("POST /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the run did not return";
  run.get();
  EXPECT_EQ(log.Lines().back(), "Orvane stopped");

  const auto after = testing::ThreadsOfThisProcess();
  // The run's own thread is gone too: std::async's thread ends with the run.
  EXPECT_TRUE(testing::Eventually([&] { return testing::ThreadsOfThisProcess() == before; }, 2s))
      << "threads before: " << before.size() << ", after: " << after.size();
}

// A cycle cut short by the stop measured nothing: it is not scored, so it neither
// reports an outage nor reaches the hooks and the score history.
TEST_F(RunNormalTest, ACycleCutShortByTheStopIsNotScored) {
  testing::DnsResponder silentDNS(testing::DnsMode::Silent);  // the cycle waits for its 3 s timeout
  testing::HttpFixture httpPeer;
  Options opts = loopbackOptions(silentDNS, httpPeer);
  opts.OnPoor = "true";

  LogCapture log("");
  auto run = std::async(std::launch::async, [&] { runNormal(opts); });
  const auto has = [&log](std::string_view prefix) {
    for (const auto& line : log.Lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::Eventually([&] { return has("[ping]"); }, 20s));  // the DNS exchange still waits
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the run did not return";
  run.get();

  EXPECT_TRUE(has("[quality] check canceled; not scored"));
  EXPECT_FALSE(has("[quality] OFFLINE"));
  EXPECT_FALSE(has("[quality] Poor"));
  EXPECT_FALSE(has("[cmd]"));
}

}  // namespace
}  // namespace orvane::app
