// The whole normal run against loopback peers, stopped by SIGTERM while a check, an
// event stream and an idle connection are open: it must return, and leave behind no
// thread of its own, so that the process can end the ordinary way.

#include "app/run.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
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

// A port nothing listens on now; inside the private namespace nobody else takes it.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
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

  // A headless run against the two peers, listening on `port`.
  static Options loopbackOptions(const testing::DnsResponder& dns, const testing::HttpFixture& http,
                                 std::uint16_t port) {
    Options opts;
    opts.PingTarget = "127.0.0.1";
    opts.DNSServer = dns.Address();
    opts.DNSDomain = "example.test";
    opts.ProbeURL = http.URL();
    opts.Timeout = 3s;
    opts.APIAddr = "127.0.0.1:" + std::to_string(port);
    opts.Headless = true;
    return opts;
  }

  std::string home;
};

TEST_F(RunNormalTest, ReturnsOnSIGTERMWithNoThreadOfItsOwnLeft) {
  testing::DnsResponder dnsPeer;
  testing::HttpFixture httpPeer;
  const std::uint16_t port = freePort();
  const Options opts = loopbackOptions(dnsPeer, httpPeer, port);

  const auto before = testing::ThreadsOfThisProcess();
  LogCapture log("");
  const auto count = [&log](std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : log.Lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  auto run = std::async(std::launch::async, [&] { runNormal(opts); });
  ASSERT_TRUE(testing::Eventually([&] { return count("[quality]") > 0; }, 20s));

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
  Options opts = loopbackOptions(silentDNS, httpPeer, freePort());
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
