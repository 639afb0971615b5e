#pragma once
// Times one GET request to the probe URL up to its response headers, through one
// pool of connections shared by every cycle.

#include <memory>
#include <optional>
#include <string>

#include "checker/probe.hpp"
#include "checker/records.hpp"
#include "util/context.hpp"

namespace orvane::checker {

// The probe client: connect, TLS handshake and response-header limits of `timeout`,
// no proxy, no redirects, no cookies, HTTP/1.1, system CA roots, pooled connections.
// Safe for concurrent use.
class HTTPClient;
class HTTPProbe;

class HTTPChecker {
 public:
  HTTPChecker(std::string url, Duration timeout);
  ~HTTPChecker();

  // Safe to call from several tasks at once; returns within 100 ms of cancellation.
  HTTPResult Run(const util::Context& ctx) const;
  // The same request as a probe, to be run with others (RunProbes); it fills `out`,
  // which must outlive it.
  std::unique_ptr<Probe> NewProbe(HTTPResult& out) const;

 private:
  friend class HTTPProbe;

  const std::string url_;
  std::unique_ptr<HTTPClient> client_;
  // Why url_ cannot be probed (checked once, after client_ set the library up); none
  // when it can.
  const std::optional<util::Error> urlError_;
};

std::unique_ptr<HTTPChecker> NewHTTPChecker(std::string url, Duration timeout);

}  // namespace orvane::checker
