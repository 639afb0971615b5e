#include "quality/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "util/log.hpp"

namespace orvane::quality {

namespace {

constexpr util::Duration kDefaultInterval = std::chrono::seconds(30);
constexpr std::int64_t kMinIntervalSeconds = 5;
// A wait longer than this is as good as forever, and keeps the timer's deadline
// far from the clock's limits.
constexpr util::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

// A one-shot signal: once fired it stays fired and wakes every waiter.
struct Scheduler::StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;  // guarded by mu

  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  }
};

CheckResult RunAllChecks(const util::Context& ctx, const Checkers& checkers) {
  CheckResult result;
  {
    // Each task writes its own member of `result`; the joins make the writes visible.
    std::jthread ping, dns, http;
    if (checkers.Ping != nullptr) ping = std::jthread([&] { result.Ping = checkers.Ping->Run(ctx); });
    if (checkers.DNS != nullptr) dns = std::jthread([&] { result.DNS = checkers.DNS->Run(ctx); });
    if (checkers.HTTP != nullptr) http = std::jthread([&] { result.HTTP = checkers.HTTP->Run(ctx); });
  }
  return result;
}

Scheduler::Scheduler(const Checkers& allCheckers, const config::Manager* cfgMgr)
    : allCheckers_(allCheckers), cfgMgr_(cfgMgr) {}

std::unique_ptr<Scheduler> NewScheduler(const Checkers& allCheckers, const config::Manager* cfgMgr) {
  return std::make_unique<Scheduler>(allCheckers, cfgMgr);
}

Scheduler::~Scheduler() {
  dying_.request_stop();
  std::unique_lock lock(mu_);
  if (stopCh_) stopCh_->Fire();
  loopsDone_.wait(lock, [this] { return loops_ == 0; });
}

void Scheduler::OnChange(Listener listener) {
  std::lock_guard lock(mu_);
  onChange_.push_back(std::move(listener));
}

void Scheduler::Start(const util::Context& ctx) {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    running_ = true;
    stopCh_ = std::make_shared<StopSignal>();
    stop = stopCh_;
  }
  startLoop(ctx, std::move(stop));
}

void Scheduler::Restart() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    // Without an earlier Start there is no loop to end: just start one.
    if (stopCh_) stopCh_->Fire();
    stopCh_ = std::make_shared<StopSignal>();
    stop = stopCh_;
  }
  startLoop(util::Context::Background(), std::move(stop));
}

void Scheduler::CheckNow(const util::Context& ctx) { doCheck(ctx); }

void Scheduler::startLoop(util::Context ctx, std::shared_ptr<StopSignal> stop) {
  {
    std::lock_guard lock(mu_);
    ++loops_;
  }
  try {
    std::thread([this, ctx = std::move(ctx), stop = std::move(stop)] {
      run(ctx, stop);
      // The last touch of this object: the destructor may run as soon as mu_ is free.
      std::lock_guard lock(mu_);
      --loops_;
      loopsDone_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(mu_);
    --loops_;
    throw;
  }
}

util::Duration Scheduler::getInterval() const {
  if (cfgMgr_ == nullptr) return kDefaultInterval;
  const std::int64_t seconds = cfgMgr_->Get().IntervalSeconds;
  if (seconds < kMinIntervalSeconds) return kDefaultInterval;
  constexpr std::int64_t maxSeconds = std::numeric_limits<util::Duration::rep>::max() / 1'000'000'000;
  if (seconds > maxSeconds) return util::Duration::max();
  return std::chrono::seconds(seconds);
}

void Scheduler::run(util::Context ctx, std::shared_ptr<StopSignal> stop) {
  // The cycles see `ctx`'s cancellation and deadline, and also the destructor's.
  std::stop_source cycleStop;
  std::stop_callback fromCtx(ctx.Token(), [&] { cycleStop.request_stop(); });
  std::stop_callback fromDying(dying_.get_token(), [&] { cycleStop.request_stop(); });
  util::Context cycleCtx = util::Context::WithToken(cycleStop.get_token());
  if (auto deadline = ctx.Deadline()) cycleCtx = cycleCtx.WithDeadline(*deadline);
  // Cancellation wakes the wait at once; taking stop->mu first means a
  // cancellation between the predicate test and the wait is not lost.
  std::stop_callback wake(cycleStop.get_token(), [&] {
    std::lock_guard lock(stop->mu);
    stop->cv.notify_all();
  });

  doCheck(cycleCtx);
  for (;;) {
    const util::Duration interval = std::min(getInterval(), kLongestWait);
    auto wakeAt = util::Context::Clock::now() + std::chrono::duration_cast<util::Context::Clock::duration>(interval);
    if (auto deadline = cycleCtx.Deadline()) wakeAt = std::min(wakeAt, *deadline);

    std::unique_lock lock(stop->mu);
    const bool ended = stop->cv.wait_until(lock, wakeAt, [&] { return stop->fired || cycleStop.stop_requested(); });
    if (ended || cycleCtx.Done()) return;
    lock.unlock();
    doCheck(cycleCtx);
  }
}

void Scheduler::doCheck(const util::Context& ctx) {
  const config::CheckToggles toggles =
      cfgMgr_ != nullptr ? cfgMgr_->Get().Checks : config::CheckToggles{true, true, true};

  Checkers set;
  set.Ping = toggles.Ping ? allCheckers_.Ping : nullptr;
  set.DNS = toggles.DNS ? allCheckers_.DNS : nullptr;
  set.HTTP = toggles.HTTP ? allCheckers_.HTTP : nullptr;
  set.TCP = allCheckers_.TCP;

  const CheckResult result = RunAllChecks(ctx, set);

  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    latest_ = result;
    listeners = onChange_;
  }

  util::Logf("[scheduler] check complete: ping={} dns={} http={}", toggles.Ping && !result.Ping.Error,
             toggles.DNS && !result.DNS.Error, toggles.HTTP && !result.HTTP.Error);

  for (const Listener& listener : listeners) listener(result);
}

}  // namespace orvane::quality
