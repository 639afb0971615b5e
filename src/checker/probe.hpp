#pragma once
// One measurement in progress that waits only through its own descriptors and
// deadlines, so that the probes of a cycle run together on one thread: RunProbes waits
// on all their descriptors at once and hands each event to the probe that owns it.
// A probe is made by its checker for one run and fills that run's record (given to
// the checker when it makes the probe) by the time it is Done.

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace orvane::checker {

class Probe {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Probe() = default;

  // Sends the first request or arms the first wait. Called at most once, and never on
  // a probe that is already Done.
  virtual void Start() = 0;
  // Appends the descriptors the probe waits on now, with the poll events it waits for.
  virtual void Watch(std::vector<pollfd>& fds) const = 0;
  // When the probe must act if nothing arrives before; none while it waits on its
  // descriptors alone.
  virtual std::optional<Clock::time_point> Deadline() const = 0;
  // `fd`, one of those the last Watch gave, is ready with `revents`.
  virtual void OnReady(int fd, short revents) = 0;
  // The time Deadline() gave has come; `now` is at or after it.
  virtual void OnTimer(Clock::time_point now) = 0;
  // The record is complete; the probe waits on nothing any more.
  virtual bool Done() const = 0;
  // Ends the probe at once, started or not, because its cycle is over (`why`: the
  // context's error) or cannot go on waiting; its record says so. Done afterwards.
  virtual void Cancel(const util::Error& why) = 0;
};

// Runs `probes` together on the calling thread until each one is Done; null entries
// are skipped. When `ctx` is cancelled or its deadline passes, every probe not yet done
// is cancelled with the context's error within 100 ms, and a context already over
// starts none of them.
void RunProbes(const util::Context& ctx, std::span<Probe* const> probes);

// One run of `checker` alone: its probe (NewProbe) run to the end on the calling thread.
template <class Record, class Checker>
Record RunAlone(const util::Context& ctx, Checker& checker) {
  Record record;
  {
    auto probe = checker.NewProbe(record);
    Probe* const one[] = {probe.get()};
    RunProbes(ctx, one);
  }
  return record;
}

}  // namespace orvane::checker
