#include "quality/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"

namespace orvane::quality {

namespace {

constexpr util::Duration kDefaultInterval = std::chrono::seconds(30);
constexpr std::int64_t kMinIntervalSeconds = 5;
// A wait longer than this is as good as forever, and keeps the timer's deadline
// far from the clock's limits.
constexpr util::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

// One loop task, and whether it has finished or a newer loop replaced it (guarded by
// mu_), so it can be joined without waiting.
struct Scheduler::Loop {
  bool ended = false;
  bool replaced = false;
  std::thread thread;
};

namespace {

// One line per check of `ran` that failed, with its reason: the checker's error text,
// or for a ping run that ended without error, that no echo came back.
void logFailures(const Checkers& ran, const CheckResult& result) {
  if (ran.Ping != nullptr) {
    if (result.Ping.Error) {
      util::Logf("[scheduler] ping failed: {}", result.Ping.Error->Message());
    } else if (result.Ping.Received == 0) {
      util::Logf("[scheduler] ping failed: no reply to {} echo requests", result.Ping.Sent);
    }
  }
  if (ran.DNS != nullptr && result.DNS.Error) util::Logf("[scheduler] dns failed: {}", result.DNS.Error->Message());
  if (ran.HTTP != nullptr && result.HTTP.Error) util::Logf("[scheduler] http failed: {}", result.HTTP.Error->Message());
}

}  // namespace

CheckResult RunAllChecks(const util::Context& ctx, const Checkers& checkers) {
  CheckResult result;
  std::unique_ptr<checker::Probe> ping, dns, http, gateway;
  if (checkers.Ping != nullptr) ping = checkers.Ping->NewProbe(result.Ping);
  if (checkers.DNS != nullptr) dns = checkers.DNS->NewProbe(result.DNS);
  if (checkers.HTTP != nullptr) http = checkers.HTTP->NewProbe(result.HTTP);
  if (checkers.Gateway != nullptr) gateway = checkers.Gateway->NewProbe(result.Gateway);
  checker::Probe* const all[] = {ping.get(), gateway.get(), dns.get(), http.get()};
  checker::RunProbes(ctx, all);
  return result;
}

Scheduler::Scheduler(const Checkers& allCheckers, const config::Manager* cfgMgr)
    : allCheckers_(allCheckers), cfgMgr_(cfgMgr) {}

std::unique_ptr<Scheduler> NewScheduler(const Checkers& allCheckers, const config::Manager* cfgMgr) {
  return std::make_unique<Scheduler>(allCheckers, cfgMgr);
}

Scheduler::~Scheduler() {
  dying_.request_stop();
  std::list<Loop> loops;
  {
    std::lock_guard lock(mu_);
    loops.swap(loopTasks_);
  }
  for (Loop& loop : loops) loop.thread.join();
}

std::size_t Scheduler::liveLoopsLocked() const {
  return static_cast<std::size_t>(
      std::count_if(loopTasks_.begin(), loopTasks_.end(), [](const Loop& l) { return !l.ended; }));
}

void Scheduler::OnChange(Listener listener) {
  std::lock_guard lock(mu_);
  onChange_.push_back(std::move(listener));
}

std::optional<util::Error> Scheduler::Start(const util::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  return startLoop(ctx);
}

std::optional<util::Error> Scheduler::Restart() {
  {
    std::lock_guard lock(mu_);
    if (liveLoopsLocked() > 0) {
      rearm_ = true;
      wake_.notify_all();
      return std::nullopt;
    }
  }
  return startLoop(util::Context::Background());
}

void Scheduler::CheckNow(const util::Context& ctx) { doCheck(ctx); }

std::optional<util::Error> Scheduler::startLoop(util::Context ctx) {
  std::list<Loop> finished;
  std::optional<util::Error> err;
  {
    std::lock_guard lock(mu_);
    // Loops that have ended since the last start are joined below, outside the lock,
    // so the list only ever holds the loops still running.
    for (auto it = loopTasks_.begin(); it != loopTasks_.end();) {
      const auto next = std::next(it);
      if (it->ended) finished.splice(finished.end(), loopTasks_, it);
      it = next;
    }
    // The node stays where it is until its thread has ended, so the thread may mark it.
    Loop& loop = loopTasks_.emplace_back();
    try {
      loop.thread = std::thread([this, ctx = std::move(ctx), &loop] {
        run(ctx, loop);
        std::lock_guard lock(mu_);
        loop.ended = true;
        loopsDone_.notify_all();
      });
      // The older loops end at their next wait, now that the new one runs.
      for (Loop& other : loopTasks_) other.replaced = other.replaced || &other != &loop;
      rearm_ = false;
      wake_.notify_all();
    } catch (const std::system_error& e) {
      loopTasks_.pop_back();
      err = util::Error(fmt::format("cannot start the check loop: {}", e.what()));
    }
  }
  for (Loop& l : finished) l.thread.join();
  if (err) util::Logf("[scheduler] {}", err->Message());
  return err;
}

util::Duration Scheduler::getInterval() const { return CheckPeriod(cfgMgr_); }

util::Duration CheckPeriod(const config::Manager* cfgMgr) {
  if (cfgMgr == nullptr) return kDefaultInterval;
  const std::int64_t seconds = cfgMgr->Get().IntervalSeconds;
  if (seconds < kMinIntervalSeconds) return kDefaultInterval;
  constexpr std::int64_t maxSeconds = std::numeric_limits<util::Duration::rep>::max() / 1'000'000'000;
  if (seconds > maxSeconds) return util::Duration::max();
  return std::chrono::seconds(seconds);
}

void Scheduler::run(const util::Context& ctx, Loop& loop) {
  using Clock = util::Context::Clock;
  // The cycles see `ctx`'s cancellation and deadline, and also the destructor's.
  std::stop_source cycleStop;
  std::stop_callback fromCtx(ctx.Token(), [&] { cycleStop.request_stop(); });
  std::stop_callback fromDying(dying_.get_token(), [&] { cycleStop.request_stop(); });
  const std::stop_token token = cycleStop.get_token();
  util::Context cycleCtx = util::Context::WithToken(token);
  if (auto deadline = ctx.Deadline()) cycleCtx = cycleCtx.WithDeadline(*deadline);

  std::optional<Clock::time_point> began = doCheck(cycleCtx);
  Clock::time_point next = began.value_or(Clock::now());
  bool rearmed = false;
  for (;;) {
    if (!rearmed) {
      const util::Duration interval = std::min(getInterval(), kLongestWait);
      next += std::chrono::duration_cast<Clock::duration>(interval);
    }
    rearmed = false;
    Clock::time_point wakeAt = next;
    if (auto deadline = cycleCtx.Deadline()) wakeAt = std::min(wakeAt, *deadline);
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, token, wakeAt, [&] { return rearm_ || loop.replaced; });
      if (loop.replaced || cycleCtx.Done()) return;
      if (rearm_) {
        rearm_ = false;
        rearmed = true;
        // A new interval starts with a cycle, but restarts in a burst merge into one:
        // none sooner than the shortest interval after the last cycle began.
        const auto now = Clock::now();
        next = lastCycleStart_ ? std::max(now, *lastCycleStart_ + std::chrono::seconds(kMinIntervalSeconds)) : now;
        continue;
      }
    }
    if (Clock::now() < next) {
      rearmed = true;  // woken early: the same target again
      continue;
    }
    began = doCheck(cycleCtx);
    if (!began) return;
    next = *began;
  }
}

std::optional<util::Context::Clock::time_point> Scheduler::doCheck(const util::Context& ctx) {
  util::Context::Clock::time_point began;
  {
    std::unique_lock lock(mu_);
    const auto free = [&] { return !cycleRunning_; };
    if (auto deadline = ctx.Deadline()) {
      cycleDone_.wait_until(lock, ctx.Token(), *deadline, free);
    } else {
      cycleDone_.wait(lock, ctx.Token(), free);
    }
    if (cycleRunning_) return std::nullopt;  // ended while waiting for its turn
    cycleRunning_ = true;
    began = util::Context::Clock::now();
    lastCycleStart_ = began;
  }
  struct EndCycle {
    Scheduler& s;
    ~EndCycle() {
      std::lock_guard lock(s.mu_);
      s.cycleRunning_ = false;
      s.cycleDone_.notify_all();
    }
  } endCycle{*this};

  const config::CheckToggles toggles =
      cfgMgr_ != nullptr ? cfgMgr_->Get().Checks : config::CheckToggles{true, true, true};

  Checkers set;
  set.Ping = toggles.Ping ? allCheckers_.Ping : nullptr;
  set.DNS = toggles.DNS ? allCheckers_.DNS : nullptr;
  set.HTTP = toggles.HTTP ? allCheckers_.HTTP : nullptr;
  set.TCP = allCheckers_.TCP;
  set.Gateway = allCheckers_.Gateway;

  const CheckResult result = RunAllChecks(ctx, set);

  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    latest_ = result;
    listeners = onChange_;
  }

  util::Logf("[scheduler] check complete: ping={} dns={} http={}", toggles.Ping && !result.Ping.Error,
             toggles.DNS && !result.DNS.Error, toggles.HTTP && !result.HTTP.Error);
  if (!result.Canceled()) logFailures(set, result);

  for (const Listener& listener : listeners) listener(result);
  return began;
}

}  // namespace orvane::quality
