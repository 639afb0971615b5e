#pragma once
// ICMPv4 echo over an unprivileged datagram socket (socket(AF_INET, SOCK_DGRAM,
// IPPROTO_ICMP)): message encoding and decoding, and one move-only socket owner.
// Messages read from such a socket are ICMP messages without the IP header. The
// kernel replaces the identifier of sent echoes with the socket's own "port" and
// delivers to the socket only replies carrying it.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "util/error.hpp"

namespace orvane::checker::icmp {

inline constexpr std::uint8_t kEchoReply = 0;
inline constexpr std::uint8_t kEchoRequest = 8;

// A decoded ICMPv4 message. `id`, `seq` and `data` are meaningful for echo
// request/reply only.
struct Message {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t checksum = 0;
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> data;
};

// The Internet checksum (RFC 1071) of `bytes`.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes);

// An echo request (type 8, code 0) with its checksum filled in.
std::vector<std::uint8_t> EncodeEcho(std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> data);

// Decodes `bytes` as an ICMPv4 message. Shorter than the 4-byte header, an echo
// shorter than its 8-byte header, or a wrong checksum is an error (the kernel does
// not check the checksum of messages that came over loopback).
tl::expected<Message, util::Error> Decode(std::span<const std::uint8_t> bytes);

// Owns one ICMP datagram socket; closed by the destructor.
class Socket {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the socket, non-blocking and close-on-exec, bound to 0.0.0.0. The error
  // carries errno (EACCES/EPERM when net.ipv4.ping_group_range excludes us).
  static tl::expected<Socket, util::Error> Open(int* errnoOut = nullptr);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Sends `bytes` to `addr` (any family; a family other than IPv4 fails).
  tl::expected<void, util::Error> SendTo(std::span<const std::uint8_t> bytes, const sockaddr* addr,
                                         socklen_t len) const;

  struct Received {
    std::size_t length = 0;
    Clock::time_point arrival;  // when the kernel took it in (see arrival.hpp)
  };

  // Reads one message into `buf`. Waits until `deadline` ("i/o timeout" after it), or
  // until `wakeFd` (if not -1) becomes readable, which returns an error of kind
  // Canceled ("read interrupted"). `sentAt` bounds the arrival time from below.
  tl::expected<Received, util::Error> Read(std::span<std::uint8_t> buf, Clock::time_point deadline, int wakeFd,
                                           Clock::time_point sentAt) const;

  int Fd() const { return fd_; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvane::checker::icmp
