#pragma once
// Latency, jitter and loss to one target from a few ICMP echoes over an unprivileged
// datagram socket.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "checker/probe.hpp"
#include "checker/records.hpp"
#include "util/context.hpp"
#include "util/worker_pool.hpp"

namespace orvane::checker {

class PingProbe;

class PingChecker {
 public:
  PingChecker(std::string host, std::int64_t count, Duration interval, Duration timeout);

  // One run: `count` echoes one after another, each waited for up to `timeout`, with
  // a pause of `interval` after each. Never fails as a call; failures are in Error.
  // Safe to call from several tasks at once.
  PingResult Run(const util::Context& ctx);
  // The same run as a probe, to be run with others (RunProbes); it fills `out`, which
  // must outlive it. The name lookup of a host name runs off the probe's thread: the
  // echoes start once it has answered.
  std::unique_ptr<Probe> NewProbe(PingResult& out);

  bool IsConnected() const;
  void SetCount(std::int64_t count);

 private:
  friend class PingProbe;
  void setConnected(bool value);

  const std::string host_;
  std::int64_t count_;
  const Duration interval_;
  const Duration timeout_;
  // Guards connected_ and count_.
  mutable std::shared_mutex mu_;
  bool connected_ = false;
  // Looks a host name up through the system resolver, which cannot be interrupted: a
  // cancelled run stops waiting and the lookup finishes here on its own. Declared
  // last, so it is joined before anything else goes.
  util::WorkerPool lookups_{"[ping] name lookup", 1, 8, util::WorkerPool::WhenFull::Reject};
};

std::unique_ptr<PingChecker> NewPingChecker(std::string host, std::int64_t count, Duration interval,
                                            Duration timeout);

}  // namespace orvane::checker
