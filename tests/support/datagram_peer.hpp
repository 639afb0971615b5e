#pragma once
// A datagram socket served by one thread that can answer each datagram after a
// chosen delay: the base of the DNS and ICMP fixtures. Delays are kept with a fine
// timer slack so that an injected delay is what the peer really waits.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace orvane::testing {

class DatagramPeer {
 public:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;

  virtual ~DatagramPeer();
  DatagramPeer(const DatagramPeer&) = delete;
  DatagramPeer& operator=(const DatagramPeer&) = delete;

 protected:
  // Takes ownership of `fd` (a bound datagram socket); call Start() at the end of the
  // derived constructor and Stop() at the start of the derived destructor.
  explicit DatagramPeer(int fd);
  void Start();
  void Stop();
  int Fd() const { return fd_; }
  // The port the socket is bound to (0 for raw sockets).
  std::uint16_t LocalPort() const;

  // Called on the serving thread for each datagram read.
  virtual void OnDatagram(std::span<const std::uint8_t> data, const sockaddr_in& from) = 0;
  // Sends `data` to `to` once `delay` has passed (at once when zero). Serving thread only.
  void SendAfter(std::chrono::nanoseconds delay, Bytes data, const sockaddr_in& to);

 private:
  struct Pending {
    Clock::time_point due;
    Bytes data;
    sockaddr_in to;
  };
  void serve();
  void flushDue();

  int fd_;
  int stopFd_;
  std::vector<Pending> pending_;  // serving thread only
  std::thread thread_;
};

}  // namespace orvane::testing
