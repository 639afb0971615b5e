#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a free port): every request, whatever its
// path, gets the set status after the set delay, on keep-alive connections. Status 0
// means never answer. Counts connections and requests, so tests can see reuse.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::testing {

class HttpFixture {
 public:
  explicit HttpFixture(int status = 204, std::chrono::nanoseconds delay = {});
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string URL(std::string_view path = "/generate_204") const;
  // Applies to the requests read from now on.
  void Set(int status, std::chrono::nanoseconds delay = {});
  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits `d` (forever when negative); false when the fixture is stopping or the
  // client closed `conn` meanwhile.
  bool wait(std::chrono::nanoseconds d, int conn) const;

  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  // Guards status_, delay_, conns_ and workers_.
  mutable std::mutex mu_;
  int status_;
  std::chrono::nanoseconds delay_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that refuses whatever is sent to it, held for the object's life
// so that no other socket is given it meanwhile: a stream socket bound and not
// listening (a connection is reset), or a datagram socket bound and connected
// elsewhere (the kernel answers other senders' datagrams with "port unreachable").
// `type` is SOCK_STREAM or SOCK_DGRAM. A server that binds with SO_REUSEADDR, as most
// do, may still serve on it: the port to tell a program that cannot take port 0.
class RefusingPort {
 public:
  explicit RefusingPort(int type);
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;  // before fd_: set while fd_ is made
  int fd_ = -1;
};

}  // namespace orvane::testing
