/*
 * Answers DNS queries on a loopback UDP socket. Each datagram OnDatagram reads is parsed for its
 * header and first question, recorded, and answered according to the current mode and delay
 * through SendAfter. Set and Queries run on test threads and share mode_, delay_ and queries_ with
 * the serving thread under mu_.
 */
#include "support/dns_responder.hpp"

#include <arpa/inet.h>

#include <stdexcept>

namespace orvane::testing {
namespace {

int boundUdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays zero, so the kernel picks a free port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("dns responder: cannot bind a UDP socket on 127.0.0.1");
  return fd;
}

// Reads a big-endian 16-bit field; the caller keeps at + 1 inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(DatagramPeer::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// port_ is read through LocalPort once the base owns the socket, and Start comes last so the
// thread never sees unset members.
DnsResponder::DnsResponder(DnsMode mode, std::chrono::nanoseconds delay)
    : DatagramPeer(boundUdpSocket()), port_(LocalPort()), mode_(mode), delay_(delay) {
  Start();
}

// Stops the thread before mu_ and queries_ are destroyed, since OnDatagram uses them.
DnsResponder::~DnsResponder() { Stop(); }

void DnsResponder::Set(DnsMode mode, std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  delay_ = delay;
}

std::vector<DnsResponder::Query> DnsResponder::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

void DnsResponder::OnDatagram(std::span<const std::uint8_t> q, const sockaddr_in& from) {
  // Needs the 12-byte header, skips responses and questionless messages.
  if (q.size() < 12 || (q[2] & 0x80) || be16(q, 4) < 1) return;  // not a query
  Query query;
  query.id = be16(q, 0);
  query.recursionDesired = q[2] & 0x01;
  std::size_t i = 12;
  while (i < q.size() && q[i] != 0) {
    std::size_t n = q[i];
    // A label over 63 bytes or running past the datagram drops the query unanswered and
    // unrecorded.
    if (n > 63 || i + 1 + n > q.size()) return;
    query.name.append(reinterpret_cast<const char*>(&q[i + 1]), n).push_back('.');
    i += 1 + n;
  }
  if (query.name.empty()) query.name.push_back('.');
  // i is at the name's zero byte, followed by type and class: for name "a", i is 14, type is at
  // 15, class at 17 and the question ends at 19.
  if (i + 5 > q.size()) return;
  query.type = be16(q, i + 1);
  query.cls = be16(q, i + 3);
  const std::size_t questionEnd = i + 5;

  DnsMode mode;
  std::chrono::nanoseconds delay;
  {
    std::lock_guard lock(mu_);
    queries_.push_back(query);
    mode = mode_;
    delay = delay_;
  }
  if (mode == DnsMode::Silent) return;

  // Only A/IN in Answer mode gets a record; other types in Answer mode get an empty NOERROR reply.
  const bool answer = mode == DnsMode::Answer && query.type == 1 && query.cls == 1;
  Bytes out;
  put16(out, query.id);
  // QR, opcode and RD from the query; AA and RA set; rcode 0 or 2 (SERVFAIL).
  out.push_back(static_cast<std::uint8_t>(0x80 | (q[2] & 0x79) | 0x04));
  out.push_back(static_cast<std::uint8_t>(0x80 | (mode == DnsMode::ServFail ? 2 : 0)));
  put16(out, 1);
  put16(out, answer ? 1 : 0);
  put16(out, 0);
  put16(out, 0);
  // Echoes the first question only, matching the question count of 1 written above.
  out.insert(out.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  if (answer) {
    for (std::uint16_t v : {0xC00C, 1, 1, 0, 60, 4}) put16(out, v);  // name, A, IN, TTL 60, 4 bytes
    for (std::uint8_t b : {127, 0, 0, 9}) out.push_back(b);
  }
  SendAfter(delay, std::move(out), from);
}

}  // namespace orvane::testing
