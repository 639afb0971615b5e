// Footprint of the headless program's measuring core: resident memory after start and
// after 100, 500 and 1000 check cycles, and CPU time per cycle, with the real checkers
// driven through the scheduler against loopback peers played in this process.
//
// Run it inside a private network namespace (it refuses otherwise):
//   tests/support/netns-run build/bench/scheduler_footprint [cycles] 2>/dev/null
// The ping and gateway checkers (both to 127.0.0.1) pause 1 ms after each echo instead
// of the program's 100 ms so that a thousand cycles take seconds, not minutes;
// everything else is as the program runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quality/aggregator.hpp"
#include "quality/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvane;

long RSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// A socket of `type` bound to 127.0.0.1 on a port of the kernel's choice; exits on failure.
int BindLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bind 127.0.0.1");
    std::exit(1);
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Answers every DNS query at once with an empty "no error" reply.
void ServeDNS(int fd) {
  std::uint8_t buf[1500];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) continue;
    buf[2] |= 0x80;  // a response
    buf[3] = 0x80;   // recursion available, rcode 0
    ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Answers every request on a kept-alive connection with 204.
void ServeHTTPConnection(int fd) {
  static constexpr char kReply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
      pending.erase(0, end + 4);
      if (::write(fd, kReply, sizeof kReply - 1) < 0) break;
    }
  }
  ::close(fd);
}

void ServeHTTP(int fd) {
  ::listen(fd, 16);
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) std::thread(ServeHTTPConnection, conn).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* inNetns = std::getenv("ORVANE_IN_NETNS");
  if (inNetns == nullptr || std::string(inNetns) != "1") {
    std::fprintf(stderr, "SKIP: run through tests/support/netns-run (private network namespace only)\n");
    return 77;
  }
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (cycles < 10) {
    std::fprintf(stderr, "usage: %s [cycles >= 10]\n", argv[0]);
    return 2;
  }

  const long rssEmpty = RSSKiB();

  int dnsPort = 0, httpPort = 0;
  int dnsFd = BindLoopback(SOCK_DGRAM, &dnsPort);
  int httpFd = BindLoopback(SOCK_STREAM, &httpPort);
  std::thread(ServeDNS, dnsFd).detach();
  std::thread(ServeHTTP, httpFd).detach();

  checker::PingChecker ping("127.0.0.1", 4, 1ms, 1s);
  checker::DNSChecker dns("example.test", "127.0.0.1:" + std::to_string(dnsPort));
  checker::HTTPChecker http("http://127.0.0.1:" + std::to_string(httpPort) + "/generate_204", 3s);
  checker::TCPChecker tcp{"127.0.0.1", "443", 3s};
  checker::GatewayChecker gateway("127.0.0.1", 4, 1ms, 1s);
  quality::QualityAggregator aggregator(nullptr);
  quality::Scheduler scheduler(quality::Checkers{&ping, &dns, &http, &tcp, &gateway}, nullptr);

  // Static: the aggregator's listener tasks are detached and may outlive main's frame.
  static std::atomic<long> failures{0}, reports{0};
  scheduler.OnChange([&](quality::CheckResult r) {
    aggregator.Update(r.Ping, r.DNS, r.HTTP);
    if (r.Ping.Received != 4 || r.Gateway.Ping.Received != 4 || !r.DNS.Success || !r.HTTP.Success) ++failures;
  });
  aggregator.OnChange([&](quality::QualityReport) { ++reports; });

  const long rssStart = RSSKiB();
  const auto ctx = util::Context::Background();
  long rssAt10 = 0;
  double cpuAt10 = 0;
  auto wallAt10 = std::chrono::steady_clock::now();
  std::vector<std::pair<int, long>> marks;
  for (int i = 1; i <= cycles; ++i) {
    scheduler.CheckNow(ctx);
    if (i == 10) {
      rssAt10 = RSSKiB();
      cpuAt10 = CPUSeconds();
      wallAt10 = std::chrono::steady_clock::now();
    }
    if (i == 100 || i == 500 || i == cycles) marks.emplace_back(i, RSSKiB());
  }
  const double cpuPerCycle = (CPUSeconds() - cpuAt10) / (cycles - 10);
  const double wallPerCycle =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAt10).count() / (cycles - 10);

  std::printf("scheduler footprint: %d cycles, ping and gateway 4 echoes each (1 ms pause), DNS and HTTP on loopback\n", cycles);
  std::printf("  %-26s %8ld KiB\n", "RSS empty process", rssEmpty);
  std::printf("  %-26s %8ld KiB  x%.2f of empty\n", "RSS after start", rssStart,
              static_cast<double>(rssStart) / static_cast<double>(rssEmpty));
  std::printf("  %-26s %8ld KiB  (reference)\n", "RSS after 10 cycles", rssAt10);
  for (const auto& [n, rss] : marks) {
    char label[40];
    std::snprintf(label, sizeof label, "RSS after %d cycles", n);
    std::printf("  %-26s %8ld KiB  x%.3f of 10 cycles\n", label, rss,
                static_cast<double>(rss) / static_cast<double>(rssAt10));
  }
  std::printf("  growth from 100 cycles to %d: %+ld KiB\n", cycles, marks.back().second - marks.front().second);
  std::printf("  CPU per cycle (process, peers included): %.3f ms; wall per cycle %.3f ms (x%.3f)\n",
              cpuPerCycle * 1e3, wallPerCycle * 1e3, cpuPerCycle / wallPerCycle);
  std::printf("  cycles with a failed check: %ld\n", failures.load());
  return failures.load() == 0 ? 0 : 1;
}
