/*
 * Answers ICMP echo requests in place of the kernel. Start opens a raw ICMP socket filtered to
 * echo requests, saves icmp_echo_ignore_all and sets it to 1, then hands the socket to
 * DatagramPeer. OnDatagram skips the IP header, decodes the request, records its sequence number
 * under mu_, asks the plan what to do and queues the replies with SendAfter. The destructor stops
 * the serving thread before it writes back the saved setting.
 */
#include "support/icmp_responder.hpp"

#include <fcntl.h>
#include <linux/icmp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "checker/icmp.hpp"

namespace orvane::testing {
namespace {

constexpr const char* kIgnoreAll = "/proc/sys/net/ipv4/icmp_echo_ignore_all";

// Reads at most 64 bytes in one read; an empty or unreadable file gives false.
bool readFile(const char* path, std::string* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  out->assign(buf, static_cast<std::size_t>(n));
  return true;
}

// True only when the whole text went out in one write.
bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

DatagramPeer::Bytes reply(std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> data) {
  auto b = checker::icmp::EncodeEcho(id, seq, data);
  b[0] = checker::icmp::kEchoReply;
  // The checksum covers its own field, so it is zeroed before summing the reply.
  b[2] = b[3] = 0;
  auto sum = checker::icmp::Checksum(b);
  b[2] = static_cast<std::uint8_t>(sum >> 8);
  b[3] = static_cast<std::uint8_t>(sum);
  return b;
}

}  // namespace

std::unique_ptr<IcmpResponder> IcmpResponder::Start(Plan plan, std::string* whyNot) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    *whyNot = std::string("raw ICMP socket: ") + std::strerror(errno);
    return nullptr;
  }
  icmp_filter filter{~(1U << ICMP_ECHO)};  // deliver echo requests only
  ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  std::string old;
  // The value is saved before it is changed, and the destructor writes it back exactly as read.
  if (!readFile(kIgnoreAll, &old) || !writeFile(kIgnoreAll, "1")) {
    ::close(fd);
    *whyNot = "cannot set net.ipv4.icmp_echo_ignore_all in this namespace";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<IcmpResponder>(new IcmpResponder(fd, std::move(plan), std::move(old)));
}

IcmpResponder::IcmpResponder(int fd, Plan plan, std::string oldIgnoreAll)
    : DatagramPeer(fd), plan_(std::move(plan)), oldIgnoreAll_(std::move(oldIgnoreAll)) {
  // Qualified because the static IcmpResponder::Start hides the base's Start.
  DatagramPeer::Start();
}

IcmpResponder::~IcmpResponder() {
  // The serving thread ends before the kernel's own replies come back.
  Stop();
  writeFile(kIgnoreAll, oldIgnoreAll_);
}

std::vector<std::uint16_t> IcmpResponder::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void IcmpResponder::OnDatagram(std::span<const std::uint8_t> packet, const sockaddr_in& from) {
  // A raw socket reads the IP header too.
  if (packet.empty()) return;
  // The header length field counts 32-bit words: a low nibble of 5 gives 20 bytes.
  std::size_t ihl = (packet[0] & 0x0f) * 4u;
  // The ICMP part needs at least its 8-byte header.
  if (packet.size() < ihl + 8) return;
  auto msg = checker::icmp::Decode(packet.subspan(ihl));
  if (!msg || msg->type != checker::icmp::kEchoRequest) return;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(msg->seq);
  }
  // Without a plan, each request gets one reply at once.
  EchoPlan p = plan_ ? plan_(msg->seq) : EchoPlan{};
  // The foreign sequence number wraps modulo 65536: 65000 gives 464. Zero delay sends it at once,
  // ahead of the real reply.
  if (p.foreignFirst) SendAfter({}, reply(msg->id, static_cast<std::uint16_t>(msg->seq + 1000), msg->data), from);
  if (p.brokenFirst) {
    auto bad = reply(msg->id, msg->seq, msg->data);
    // Flips bits in the checksum's high byte so the reply no longer sums correctly.
    bad[2] ^= 0x5a;
    SendAfter({}, std::move(bad), from);
  }
  // drop withholds only the real reply; the stray messages above are still sent.
  if (!p.drop) SendAfter(p.delay, reply(msg->id, msg->seq, msg->data), from);
}

}  // namespace orvane::testing
