#pragma once
// A UDP DNS server on 127.0.0.1 (a free port) that answers A queries with 127.0.0.9
// after a settable delay, or stays silent, or answers SERVFAIL, and records every
// query it reads.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/datagram_peer.hpp"

namespace orvane::testing {

enum class DnsMode { Answer, Silent, ServFail };

class DnsResponder : public DatagramPeer {
 public:
  struct Query {
    std::uint16_t id = 0;
    bool recursionDesired = false;
    std::string name;  // with its trailing dot, e.g. "example.test."
    std::uint16_t type = 0;
    std::uint16_t cls = 0;
  };

  explicit DnsResponder(DnsMode mode = DnsMode::Answer, std::chrono::nanoseconds delay = {});
  ~DnsResponder() override;

  std::uint16_t Port() const { return port_; }
  std::string Address() const {
    std::string a = "127.0.0.1:";
    return a.append(std::to_string(port_));
  }
  // Applies to the queries read from now on.
  void Set(DnsMode mode, std::chrono::nanoseconds delay = {});
  std::vector<Query> Queries() const;

 private:
  void OnDatagram(std::span<const std::uint8_t> data, const sockaddr_in& from) override;

  const std::uint16_t port_;
  // Guards mode_, delay_ and queries_.
  mutable std::mutex mu_;
  DnsMode mode_;
  std::chrono::nanoseconds delay_;
  std::vector<Query> queries_;
};

}  // namespace orvane::testing
