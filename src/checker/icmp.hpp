#pragma once
// ICMP echo over an unprivileged datagram socket (socket(AF_INET, SOCK_DGRAM,
// IPPROTO_ICMP), or AF_INET6 with IPPROTO_ICMPV6): message encoding and decoding, and
// one move-only socket owner.
// Messages read from such a socket are ICMP messages without the IP header. The
// kernel replaces the identifier of sent echoes with the socket's own "port" and
// delivers to the socket only replies carrying it.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "util/error.hpp"

namespace orvane::checker::icmp {

inline constexpr std::uint8_t kEchoReply = 0;
inline constexpr std::uint8_t kEchoRequest = 8;
inline constexpr std::uint8_t kEchoReplyV6 = 129;
inline constexpr std::uint8_t kEchoRequestV6 = 128;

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

// An echo request (type 8, code 0) with its checksum filled in. For ICMPv6 give
// kEchoRequestV6: the kernel fills in that checksum, which covers the addresses too.
std::vector<std::uint8_t> EncodeEcho(std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> data,
                                     std::uint8_t type = kEchoRequest);

// Decodes `bytes` as an ICMPv4 message. Shorter than the 4-byte header, an echo
// shorter than its 8-byte header, or a wrong checksum is an error (the kernel does
// not check the checksum of messages that came over loopback).
tl::expected<Message, util::Error> Decode(std::span<const std::uint8_t> bytes);
// Decodes `bytes` as an ICMPv6 message read from an ICMPv6 datagram socket, whose
// checksum the kernel has checked: the same errors but the checksum's.
tl::expected<Message, util::Error> DecodeV6(std::span<const std::uint8_t> bytes);

// Owns one ICMP datagram socket; closed by the destructor.
class Socket {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the socket of `family` (AF_INET or AF_INET6), non-blocking and
  // close-on-exec, bound to the any address. The error carries errno (EACCES/EPERM
  // when net.ipv4.ping_group_range excludes us, which rules both families).
  static tl::expected<Socket, util::Error> Open(int* errnoOut = nullptr, int family = AF_INET);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Sends `bytes` to `addr` (of the socket's family; another fails).
  tl::expected<void, util::Error> SendTo(std::span<const std::uint8_t> bytes, const sockaddr* addr,
                                         socklen_t len) const;

  struct Received {
    std::size_t length = 0;
    Clock::time_point arrival;  // when the kernel took it in (see arrival.hpp)
  };

  // Reads one message into `buf` if one waits; none when nothing does (the socket is
  // non-blocking: wait for it to become readable). `sentAt` bounds the arrival time
  // from below.
  tl::expected<std::optional<Received>, util::Error> TryRead(std::span<std::uint8_t> buf,
                                                             Clock::time_point sentAt) const;

  int Fd() const { return fd_; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvane::checker::icmp
