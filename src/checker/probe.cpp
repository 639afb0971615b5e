/*
 * Runs a set of probes on the calling thread with one ppoll loop. Each pass collects every
 * unfinished probe's descriptors and the earliest of their deadlines and the context's, waits
 * once, hands each ready descriptor to the probe that gave it, then fires the timers that have
 * come due. A Waker on the context's token adds a descriptor of its own, so a cancellation can end
 * the wait before any deadline.
 */
#include "checker/probe.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "checker/local_error.hpp"
#include "util/waker.hpp"

namespace orvane::checker {

void RunProbes(const util::Context& ctx, std::span<Probe* const> probes) {
  auto cancelAll = [&](const util::Error& why) {
    for (Probe* p : probes) {
      if (p != nullptr && !p->Done()) p->Cancel(why);
    }
  };
  // A context that is already over cancels every probe before any of them starts.
  if (auto err = ctx.Err()) return cancelAll(*err);

  const util::Waker waker(ctx.Token());
  for (Probe* p : probes) {
    if (p != nullptr && !p->Done()) p->Start();
  }

  std::vector<pollfd> fds;
  std::vector<Probe*> owners;  // owners[i] watches fds[i]
  for (;;) {
    if (auto err = ctx.Err()) return cancelAll(*err);
    fds.clear();
    owners.clear();
    std::optional<Probe::Clock::time_point> wakeAt = ctx.Deadline();
    bool running = false;
    for (Probe* p : probes) {
      if (p == nullptr || p->Done()) continue;
      running = true;
      p->Watch(fds);
      // Watch may append no descriptors or several. Resizing with p fills exactly the new slots,
      // so owners[i] stays paired with fds[i]: sizes going from 2 to 5 add three entries for p.
      owners.resize(fds.size(), p);
      if (auto d = p->Deadline(); d && (!wakeAt || *d < *wakeAt)) wakeAt = d;
    }
    if (!running) return;
    // This is pushed after owners is filled, so the waker's slot has no owner, and the dispatch
    // loop, bounded by owners.size(), never hands it to a probe.
    if (waker.Fd() >= 0) fds.push_back({waker.Fd(), POLLIN, 0});

    timespec ts{};
    timespec* timeout = nullptr;
    if (wakeAt) {
      // Clamped at zero, so a deadline that has already passed polls without waiting rather than
      // building a negative timespec.
      const auto left = std::max<Probe::Clock::duration>(*wakeAt - Probe::Clock::now(), Probe::Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      timeout = &ts;
    }
    const int ready = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      // Out of memory for the wait itself: nothing can be measured now.
      const int err = errno;
      return cancelAll(ErrnoKindError(std::string("poll: ") + std::strerror(err), err));
    }
    for (std::size_t i = 0; ready > 0 && i < owners.size(); ++i) {
      if (fds[i].revents != 0 && !owners[i]->Done()) owners[i]->OnReady(fds[i].fd, fds[i].revents);
    }
    const auto now = Probe::Clock::now();
    for (Probe* p : probes) {
      if (p == nullptr || p->Done()) continue;
      // Timers are checked against one `now` taken after dispatch, so a reply that arrived as the
      // deadline passed reaches OnReady first.
      if (auto d = p->Deadline(); d && *d <= now) p->OnTimer(now);
    }
  }
}

}  // namespace orvane::checker
