// Fan-out of the event stream: with N open streams (default 1,000), the time from one
// announced report until every stream has received its frame (median and p99 over R
// reports, default 50), and the server's resident memory per open stream.
//
//   tests/support/netns-run build/bench/sse_fanout [STREAMS] [REPORTS]
//
// The server runs in a child process, so that its memory is measured alone; the
// parent holds the client connections and asks the child for each report over a pipe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvane;
using Clock = std::chrono::steady_clock;

void raiseFileLimit(rlim_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max < want) r.rlim_max = want;  // root may raise the hard limit
  r.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) std::perror("setrlimit");
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The child: a server over an aggregator; each byte read from `cmd` announces one
// report. Writes the port to `ack`, and one byte after each announcement started.
[[noreturn]] void serve(int cmd, int ack) {
  quality::QualityAggregator aggregator(nullptr);
  quality::Scheduler scheduler(quality::Checkers{}, nullptr);
  auto server = api::NewServer("127.0.0.1:0", &aggregator, &scheduler, nullptr, nullptr, nullptr);
  server->Start();
  const std::uint16_t port = server->Port();
  if (write(ack, &port, sizeof port) != sizeof port) std::_Exit(1);

  checker::PingResult ping;
  ping.Sent = ping.Received = 4;
  checker::DNSResult dns{12ms, "127.0.0.1:53", "example.test", true, std::nullopt};
  checker::HTTPResult http{80ms, 80ms, 204, true, "http://127.0.0.1/", std::nullopt};
  for (int i = 0;; ++i) {
    char c;
    if (read(cmd, &c, 1) != 1 || c == 'q') break;
    ping.Latency = ping.AvgRTT = std::chrono::milliseconds(20 + i % 7);
    aggregator.Update(ping, dns, http);
  }
  std::_Exit(0);
}

int connectStream(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const char request[] = "GET /api/stream HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) std::exit(1);
  return fd;
}

// Reads from every ready socket until each has received `frames` complete frames in
// total; returns when all have, or false after `bound`.
bool waitForFrames(int ep, std::vector<int>& seen, std::vector<std::string>& pending, int frames,
                   std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  std::size_t done = static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](int n) { return n >= frames; }));
  std::vector<epoll_event> events(256);
  char buf[8192];
  while (done < seen.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), static_cast<int>(left));
    for (int i = 0; i < n; ++i) {
      const std::size_t idx = events[i].data.u32;
      const int fd = static_cast<int>(events[i].data.u64 >> 32);
      const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) continue;
      std::string& p = pending[idx];
      p.append(buf, static_cast<std::size_t>(got));
      // Count frame ends ("\n\n" followed by the chunk's CRLF), keeping any partial tail.
      std::size_t pos;
      while ((pos = p.find("\n\n\r\n")) != std::string::npos) {
        p.erase(0, pos + 4);
        if (++seen[idx] == frames) ++done;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int reports = argc > 2 ? std::atoi(argv[2]) : 50;
  raiseFileLimit(static_cast<rlim_t>(streams) + 256);

  int cmd[2], ack[2];
  if (pipe(cmd) != 0 || pipe(ack) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(cmd[1]);
    close(ack[0]);
    serve(cmd[0], ack[1]);
  }
  close(cmd[0]);
  close(ack[1]);
  std::uint16_t port = 0;
  if (read(ack[0], &port, sizeof port) != sizeof port || port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  const long rssBefore = rssKiB(child);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = connectStream(port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (static_cast<std::uint64_t>(fd) << 32) | static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  std::vector<int> seen(static_cast<std::size_t>(streams), 0);
  std::vector<std::string> pending(static_cast<std::size_t>(streams));
  // The first frame (the current report) shows that every stream is open and registered.
  if (!waitForFrames(ep, seen, pending, 1, 30s)) {
    std::fprintf(stderr, "not every stream opened\n");
    return 1;
  }
  const long rssOpen = rssKiB(child);

  std::vector<double> ms;
  for (int r = 1; r <= reports; ++r) {
    const auto t0 = Clock::now();
    if (write(cmd[1], "u", 1) != 1) return 1;
    if (!waitForFrames(ep, seen, pending, 1 + r, 30s)) {
      std::fprintf(stderr, "report %d did not reach every stream\n", r);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const long rssAfter = rssKiB(child);
  if (write(cmd[1], "q", 1) != 1) return 1;
  for (int fd : fds) close(fd);
  waitpid(child, nullptr, 0);

  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, static_cast<std::size_t>(static_cast<double>(ms.size()) * 0.99))];
  const double perStream = static_cast<double>(std::max(rssOpen, rssAfter) - rssBefore) / streams;
  std::printf("%d open streams, %d reports\n", streams, reports);
  std::printf("report to every stream: median %.2f ms, p99 %.2f ms, max %.2f ms  (goal 100 ms: p99 at %.2fx)\n",
              median, p99, ms.back(), p99 / 100.0);
  std::printf("server RSS: %ld KiB idle, %ld KiB with the streams open, %ld KiB after the reports\n", rssBefore,
              rssOpen, rssAfter);
  std::printf("per open stream: %.1f KiB  (goal 64 KiB: at %.3fx)\n", perStream, perStream / 64.0);
  return 0;
}
