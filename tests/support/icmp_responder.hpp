#pragma once
// Answers ICMP echo requests sent to 127.0.0.1 in place of the kernel, following a
// plan per sequence number: a delay, a drop, and stray messages sent just before the
// real reply (an echo reply with a foreign sequence number, a reply whose checksum is
// wrong). While it lives, the kernel's own echo replies are switched off in this
// network namespace (net.ipv4.icmp_echo_ignore_all=1); they come back afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/datagram_peer.hpp"

namespace orvane::testing {

struct EchoPlan {
  std::chrono::nanoseconds delay{0};
  bool drop = false;
  bool foreignFirst = false;  // first an echo reply with another sequence number
  bool brokenFirst = false;   // first a reply with this sequence number and a bad checksum
};

class IcmpResponder : public DatagramPeer {
 public:
  using Plan = std::function<EchoPlan(std::uint16_t seq)>;

  // Null, with the reason in `whyNot`, when a raw socket or the sysctl is not available.
  static std::unique_ptr<IcmpResponder> Start(Plan plan, std::string* whyNot);
  ~IcmpResponder() override;

  // Sequence numbers of the echo requests seen, in arrival order.
  std::vector<std::uint16_t> Seen() const;

 private:
  IcmpResponder(int fd, Plan plan, std::string oldIgnoreAll);
  void OnDatagram(std::span<const std::uint8_t> data, const sockaddr_in& from) override;

  const Plan plan_;
  const std::string oldIgnoreAll_;
  // Guards seen_.
  mutable std::mutex mu_;
  std::vector<std::uint16_t> seen_;
};

}  // namespace orvane::testing
