#pragma once
// Times one DNS exchange (type A, UDP, one try, 3 s) with one configured server.

#include <memory>
#include <string>

#include "checker/probe.hpp"
#include "checker/records.hpp"
#include "util/context.hpp"

namespace orvane::checker {

// Channels set up for the checker's server, kept between exchanges.
class DNSChannels;
class DNSProbe;

class DNSChecker {
 public:
  // `server` is "host:port" (IPv4 literal host).
  DNSChecker(std::string domain, std::string server);
  ~DNSChecker();

  // Safe to call from several tasks at once; returns within 100 ms of cancellation.
  DNSResult Run(const util::Context& ctx) const;
  // The same exchange as a probe, to be run with others (RunProbes); it fills `out`,
  // which must outlive it.
  std::unique_ptr<Probe> NewProbe(DNSResult& out) const;

 private:
  friend class DNSProbe;

  const std::string domain_;
  const std::string server_;
  std::unique_ptr<DNSChannels> channels_;
};

std::unique_ptr<DNSChecker> NewDNSChecker(std::string domain, std::string server);

}  // namespace orvane::checker
