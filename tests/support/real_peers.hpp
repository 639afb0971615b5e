#pragma once
// Real servers started by a test on a loopback port: dnsmasq (answering
// example.test with 127.0.0.9) and nginx (answering every path with 204, over plain
// HTTP or over TLS with a fresh self-signed certificate). Each is stopped, and its
// temporary files removed, when the handle goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::util {
class Process;
}

namespace orvane::testing {

class RefusingPort;

class RealPeer {
 public:
  // Null, with the reason in `whyNot`, when the program is missing or does not start.
  static std::unique_ptr<RealPeer> Dnsmasq(std::string* whyNot);
  enum class Tls { Off, SelfSigned };
  static std::unique_ptr<RealPeer> Nginx(std::string* whyNot, Tls tls = Tls::Off);
  ~RealPeer();

  std::uint16_t Port() const { return port_; }

 private:
  RealPeer() = default;
  // Starts `args` quietly and waits up to 10 s for `ready`.
  bool launch(const std::vector<std::string>& args, const std::function<bool()>& ready, std::string* whyNot);

  // The server's port, held from before its start to after its end so that no other
  // socket is given it meanwhile.
  std::unique_ptr<RefusingPort> held_;
  std::unique_ptr<util::Process> process_;
  std::uint16_t port_ = 0;
  std::string tempDir_;
};

}  // namespace orvane::testing
