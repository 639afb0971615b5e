/*
 * Serves HTTP on a loopback port with one accept thread and one worker thread per connection.
 * acceptLoop waits on the listening socket and the eventfd, records each accepted descriptor in
 * conns_ and starts serve for it. serve splits requests at the blank line ending the headers,
 * reads the current status and delay under mu_, waits and replies, looping to keep the connection
 * alive. The destructor signals and joins the acceptor, so that workers_ stops growing, before it
 * shuts down open connections and joins the workers.
 */
#include "support/http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::testing {
namespace {

// With `shared`, SO_REUSEADDR: a server that sets it too may bind the same port.
int loopbackSocket(int type, std::uint16_t* port, bool shared = false) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd >= 0 && shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // getsockname reads back the port the kernel chose for port 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot bind a socket on 127.0.0.1");
  *port = ntohs(a.sin_port);
  return fd;
}

// Any status not listed gets the generic reason "Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

RefusingPort::RefusingPort(int type) : fd_(loopbackSocket(type, &port_, true)) {
  // A zero port would hand callers no usable address.
  if (port_ == 0) throw std::runtime_error("no port bound on 127.0.0.1");
  if (type != SOCK_DGRAM) return;
  // Port 9 (discard) of another address: no datagram from a test's own sockets matches.
  sockaddr_in elsewhere{};
  elsewhere.sin_family = AF_INET;
  // Connecting a datagram socket limits which peer it takes datagrams from.
  elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  elsewhere.sin_port = htons(9);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere) != 0)
    throw std::runtime_error("cannot connect a datagram socket on 127.0.0.1");
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// The acceptor starts last, after the listening socket and eventfd exist.
HttpFixture::HttpFixture(int status, std::chrono::nanoseconds delay) : status_(status), delay_(delay) {
  listenFd_ = loopbackSocket(SOCK_STREAM, &port_);
  ::listen(listenFd_, 64);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpFixture::~HttpFixture() {
  std::uint64_t one = 1;
  // The eventfd is never read back, so it stays readable: the acceptor returns and every later
  // wait returns false at once.
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // shutdown rather than close: each worker still owns and closes its descriptor, and shutdown
    // makes a blocked recv return 0.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    // The workers are joined outside the lock, because each worker takes mu_ to remove its
    // descriptor before it ends.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string HttpFixture::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpFixture::Set(int status, std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  status_ = status;
  delay_ = delay;
}

bool HttpFixture::wait(std::chrono::nanoseconds d, int conn) const {
  // Sleep until shortly before the end, then spin, so the delay is not stretched by
  // a late wake-up on a busy machine.
  constexpr auto kSpin = std::chrono::microseconds(300);
  // With d at 5 ms, ppoll sleeps 4.7 ms and the loop below spins the rest; with d at 200 µs the
  // timeout is zero and the whole wait is spun.
  const auto end = std::chrono::steady_clock::now() + d;
  auto ns = std::max<std::chrono::nanoseconds>(d - kSpin, std::chrono::nanoseconds::zero()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd p[2] = {{stopFd_, POLLIN, 0}, {conn, POLLRDHUP, 0}};
  // A nonzero result means the stop signal or the client's hangup, or a poll error; a negative d
  // passes no timeout and waits until one of those comes.
  if (::ppoll(p, 2, d.count() < 0 ? nullptr : &ts, nullptr) != 0) return false;
  while (std::chrono::steady_clock::now() < end) {
  }
  return true;
}

void HttpFixture::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // A poll error or the stop signal ends accepting.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    conns_.push_back(fd);
    // The worker is added under the lock, so the destructor's swap either sees it or it was never
    // started.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpFixture::serve(int fd) {
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  std::string in;
  char buf[4096];
  for (;;) {
    // Leftover bytes of a pipelined request are parsed before reading again.
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero or an error: the client closed, the destructor shut the socket, or the read failed.
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    in.erase(0, end + 4);  // requests without a body only
    ++requests_;
    int status;
    std::chrono::nanoseconds delay;
    {
      std::lock_guard lock(mu_);
      status = status_;
      delay = delay_;
    }
    if (status == 0) {
      wait(std::chrono::nanoseconds(-1), fd);  // never answer: hold until stopped or closed
      break;
    }
    // A delay of 50 ms waits 50 ms before replying unless the fixture stops or the client hangs up
    // first, which ends the connection without a reply.
    if (delay.count() > 0 && !wait(delay, fd)) break;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    std::string body;
    // Each 3xx status carries a Location header.
    if (status >= 300 && status < 400) out += "Location: /elsewhere\r\n";
    // 204 and 304 get neither body nor Content-Length.
    if (status != 204 && status != 304) {
      body = "fixture\n";
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n" + body;
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
  }
  std::lock_guard lock(mu_);
  // Removed under the lock before close, so the destructor never shuts down a descriptor number
  // that may already be reused.
  conns_.erase(std::find(conns_.begin(), conns_.end(), fd));
  ::close(fd);
}

}  // namespace orvane::testing
