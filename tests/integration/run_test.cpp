// The whole normal run against loopback peers, stopped by SIGTERM while a check, an
// event stream and an idle connection are open: it must return, and leave behind no
// thread of its own, so that the process can end the ordinary way.

#include "app/run.hpp"

#include <dirent.h>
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

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RawConn;
using testing::StreamReader;

std::set<std::string> threadsOfThisProcess() {
  std::set<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    ::closedir(d);
  }
  return ids;
}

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

TEST(RunNormal, ReturnsOnSIGTERMWithNoThreadOfItsOwnLeft) {
  ORVANE_REQUIRE_NETNS();
  // Every thread from here on inherits the mask, so the run's sigwait takes SIGTERM.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);

  testing::DnsResponder dnsPeer;
  testing::HttpFixture httpPeer;
  char tmpl[] = "/tmp/orvane-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  Options opts;
  opts.PingTarget = "127.0.0.1";
  opts.DNSServer = dnsPeer.Address();
  opts.DNSDomain = "example.test";
  opts.ProbeURL = httpPeer.URL();
  opts.Timeout = 3s;
  const std::uint16_t port = freePort();
  opts.APIAddr = "127.0.0.1:" + std::to_string(port);
  opts.Headless = true;

  const auto before = threadsOfThisProcess();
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
  check.Send("POST /api/check HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n");

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the run did not return";
  run.get();
  EXPECT_EQ(log.Lines().back(), "Orvane stopped");

  const auto after = threadsOfThisProcess();
  // The run's own thread is gone too: std::async's thread ends with the run.
  EXPECT_TRUE(testing::Eventually([&] { return threadsOfThisProcess() == before; }, 2s))
      << "threads before: " << before.size() << ", after: " << after.size();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orvane::app
