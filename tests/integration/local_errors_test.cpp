// Checks that fail because this process has run out of descriptors: each checker
// says the failure is its own (an error of kind LocalResource), and a cycle made of
// such failures is not scored: the report stays and no listener hears of it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checker/dns.hpp"
#include "checker/http.hpp"
#include "checker/ping.hpp"
#include "quality/aggregator.hpp"
#include "quality/scheduler.hpp"
#include "support/dns_responder.hpp"
#include "support/http_fixture.hpp"
#include "support/netns.hpp"
#include "unit/quality/helpers.hpp"

namespace orvane::quality {
namespace {

using namespace std::chrono_literals;
using orvane::testing::RefusingPort;
using orvane::testing::DnsResponder;
using orvane::testing::HttpFixture;
using orvane::testing::LogCapture;
using orvane::testing::Recorder;

// While it lives, every descriptor this process may open is taken: the soft limit is
// lowered to at most 1,024 and filled with copies of /dev/null.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (first >= 0) fds_.push_back(first);
    for (;;) {
      const int fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : fds_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // False when the table could not be filled (the test would prove nothing).
  bool Full() const { return !fds_.empty() && ::fcntl(fds_[0], F_DUPFD_CLOEXEC, 0) < 0 && errno == EMFILE; }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

struct Peers {
  DnsResponder dns;
  HttpFixture http;
  checker::PingChecker ping{"127.0.0.1", 2, 50ms, 1s};
  checker::DNSChecker dnsChecker{"example.test", dns.Address()};
  checker::HTTPChecker httpChecker{http.URL(), 3s};
  Checkers All() { return Checkers{&ping, &dnsChecker, &httpChecker, nullptr}; }
};

TEST(LocalErrors, EachCheckerSaysRunningOutOfDescriptorsIsItsOwnFailure) {
  ORVANE_REQUIRE_NETNS();
  Peers peers;
  CheckResult r;
  {
    DescriptorsExhausted full;
    ASSERT_TRUE(full.Full());
    r = RunAllChecks(util::Context::Background(), peers.All());
  }
  const std::pair<const char*, const std::optional<util::Error>*> records[] = {
      {"ping", &r.Ping.Error}, {"dns", &r.DNS.Error}, {"http", &r.HTTP.Error}};
  for (const auto& [name, err] : records) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(err->has_value());
    EXPECT_TRUE((*err)->Is(util::ErrorKind::LocalResource)) << (*err)->Message();
  }
  EXPECT_NE(r.Ping.Error->Message().find("Too many open files"), std::string::npos) << r.Ping.Error->Message();
  EXPECT_TRUE(peers.dns.Queries().empty());
  EXPECT_EQ(peers.http.Requests(), 0);

  // Peers that refuse are the network's failure, not ours.
  RefusingPort dnsPort(SOCK_DGRAM), httpPort(SOCK_STREAM);
  checker::DNSChecker refusedDNS("example.test", dnsPort.Address());
  checker::HTTPChecker refusedHTTP("http://" + httpPort.Address() + "/", 3s);
  const CheckResult refused =
      RunAllChecks(util::Context::Background(), Checkers{nullptr, &refusedDNS, &refusedHTTP, nullptr});
  ASSERT_TRUE(refused.DNS.Error && refused.HTTP.Error);
  EXPECT_FALSE(refused.DNS.Error->Is(util::ErrorKind::LocalResource)) << refused.DNS.Error->Message();
  EXPECT_FALSE(refused.HTTP.Error->Is(util::ErrorKind::LocalResource)) << refused.HTTP.Error->Message();
}

TEST(LocalErrors, ACycleOutOfDescriptorsLeavesTheReportAndTheListenersAlone) {
  ORVANE_REQUIRE_NETNS();
  Peers peers;
  QualityAggregator aggregator(nullptr);
  Scheduler scheduler(peers.All(), nullptr);
  scheduler.OnChange([&](CheckResult c) { aggregator.Update(c.Ping, c.DNS, c.HTTP); });
  Recorder<QualityReport> heard;
  aggregator.OnChange([&](QualityReport q) { heard.Add(std::move(q)); });

  scheduler.CheckNow(util::Context::Background());
  ASSERT_TRUE(heard.WaitFor(1));
  const QualityReport before = aggregator.GetReport();
  ASSERT_TRUE(before.Connected);

  LogCapture log("[quality]");
  {
    DescriptorsExhausted full;
    ASSERT_TRUE(full.Full());
    scheduler.CheckNow(util::Context::Background());
  }
  const QualityReport kept = aggregator.GetReport();
  EXPECT_TRUE(kept.Connected);
  EXPECT_EQ(kept.Timestamp, before.Timestamp);
  EXPECT_EQ(kept.Score, before.Score);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with("[quality] check failed on a local error, report kept: ")) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find("Too many open files"), std::string::npos) << log.Lines()[0];

  // Reports reach a listener in order: the next one it hears is the next good cycle's.
  scheduler.CheckNow(util::Context::Background());
  ASSERT_TRUE(heard.WaitFor(2));
  const auto reports = heard.Items();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].Connected);
  EXPECT_EQ(reports[1].Timestamp, aggregator.GetReport().Timestamp);
}

}  // namespace
}  // namespace orvane::quality
