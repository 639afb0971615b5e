/*
 * Builds, parses and carries ICMP echo messages over an unprivileged datagram socket. EncodeEcho
 * writes the 8-byte echo header in network byte order and then fills in the checksum from
 * Checksum. Decode and DecodeV6 share one decoder, which differs only in whether the checksum is
 * verified and which type numbers count as echoes. Socket owns a non-blocking descriptor bound to
 * its family's any address, with arrival stamps on, and retries calls a signal interrupts.
 */
#include "checker/icmp.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "checker/arrival.hpp"
#include "checker/local_error.hpp"

namespace orvane::checker::icmp {
namespace {

// The kind is LocalResource when `err` is a resource-exhaustion value such as EMFILE, else Other.
util::Error errnoError(const char* op, int err) { return ErrnoKindError(std::string(op) + ": " + std::strerror(err), err); }

}  // namespace

std::uint16_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // Sums big-endian 16-bit words; for example, bytes {0x01,0x02,0x03} give 0x0102 + 0x0300 =
  // 0x0402, the odd last byte padded with a zero low byte.
  for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Carries have been folded back into the low 16 bits, so the complement of 0x0402 is 0xFBFD.
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> EncodeEcho(std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> data,
                                     std::uint8_t type) {
  std::vector<std::uint8_t> b(8 + data.size());
  if (!data.empty()) std::memcpy(b.data() + 8, data.data(), data.size());
  b[0] = type;
  b[1] = 0;
  b[4] = static_cast<std::uint8_t>(id >> 8);
  b[5] = static_cast<std::uint8_t>(id);
  b[6] = static_cast<std::uint8_t>(seq >> 8);
  b[7] = static_cast<std::uint8_t>(seq);
  // Writing this sum into the zeroed field makes the whole message complement to zero, which is
  // the test decode applies.
  std::uint16_t sum = Checksum(b);
  b[2] = static_cast<std::uint8_t>(sum >> 8);
  b[3] = static_cast<std::uint8_t>(sum);
  return b;
}

namespace {

tl::expected<Message, util::Error> decode(std::span<const std::uint8_t> bytes, bool checksum, std::uint8_t reply,
                                          std::uint8_t request) {
  if (bytes.size() < 4) return tl::unexpected(util::Error("icmp: message too short"));
  // A message whose checksum field is correct sums to 0xFFFF, so Checksum returns 0.
  if (checksum && Checksum(bytes) != 0) return tl::unexpected(util::Error("icmp: bad checksum"));
  Message m;
  m.type = bytes[0];
  m.code = bytes[1];
  m.checksum = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  // Only echo types carry id, seq and data; for any other type those keep their zero or empty
  // defaults.
  if (m.type == reply || m.type == request) {
    if (bytes.size() < 8) return tl::unexpected(util::Error("icmp: echo message too short"));
    m.id = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    m.seq = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    m.data.assign(bytes.begin() + 8, bytes.end());
  }
  return m;
}

}  // namespace

tl::expected<Message, util::Error> Decode(std::span<const std::uint8_t> bytes) {
  return decode(bytes, true, kEchoReply, kEchoRequest);
}

tl::expected<Message, util::Error> DecodeV6(std::span<const std::uint8_t> bytes) {
  return decode(bytes, false, kEchoReplyV6, kEchoRequestV6);
}

tl::expected<Socket, util::Error> Socket::Open(int* errnoOut, int family) {
  const bool v6 = family == AF_INET6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0) {
    int err = errno;
    if (errnoOut) *errnoOut = err;
    return tl::unexpected(errnoError("socket", err));
  }
  // Wrapping the descriptor before binding means the destructor closes it if bind fails below.
  Socket s(fd);
  EnableArrivalStamps(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  // Each family is bound with its own any-address structure and length.
  const int bound = v6 ? ::bind(fd, reinterpret_cast<const sockaddr*>(&any6), sizeof any6)
                       : ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  if (bound != 0) {
    int err = errno;
    if (errnoOut) *errnoOut = err;
    return tl::unexpected(errnoError("bind", err));
  }
  return s;
}

// The moved-from socket holds -1, so only one destructor closes the descriptor.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, util::Error> Socket::SendTo(std::span<const std::uint8_t> bytes, const sockaddr* addr,
                                               socklen_t len) const {
  for (;;) {
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, addr, len);
    if (n >= 0) return {};
    const int err = errno;
    // A send interrupted by a signal is retried, not reported.
    if (err == EINTR) continue;
    // The device dropped the echo (this machine's link has no carrier, its queue is
    // full): a failure of the network, however much of our own memory is free.
    if (err == ENOBUFS) return tl::unexpected(util::Error(std::string("sendto: ") + std::strerror(err)));
    return tl::unexpected(errnoError("sendto", err));
  }
}

tl::expected<std::optional<Socket::Received>, util::Error> Socket::TryRead(std::span<std::uint8_t> buf,
                                                                         Clock::time_point sentAt) const {
  for (;;) {
    Received got;
    ssize_t n = RecvWithArrival(fd_, buf.data(), buf.size(), 0, nullptr, nullptr, sentAt, &got.arrival);
    if (n >= 0) {
      got.length = static_cast<std::size_t>(n);
      return got;
    }
    if (errno == EINTR) continue;
    // On a non-blocking socket these codes mean no message is queued, which is reported as none
    // rather than as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return tl::unexpected(errnoError("read", errno));
  }
}

}  // namespace orvane::checker::icmp
