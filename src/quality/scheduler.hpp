#pragma once
// Runs check cycles: at once when started, then one per interval from the settings,
// and on request. One cycle runs at a time, whatever asked for it: a cycle asked for
// while another runs waits for it to end.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "checker/dns.hpp"
#include "checker/gateway.hpp"
#include "checker/http.hpp"
#include "checker/ping.hpp"
#include "checker/tcp.hpp"
#include "config/config.hpp"
#include "quality/report.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orvane::quality {

// A set of checkers; an absent (null) one is not run. TCP is never run. The gateway
// runs whenever it is present, also with the ping check switched off: it is not scored.
struct Checkers {
  checker::PingChecker* Ping = nullptr;
  checker::DNSChecker* DNS = nullptr;
  checker::HTTPChecker* HTTP = nullptr;
  checker::TCPChecker* TCP = nullptr;
  checker::GatewayChecker* Gateway = nullptr;
};

// Runs the present checkers at once, their probes together on the caller's task (one
// wait on all their descriptors), and returns when all are done.
CheckResult RunAllChecks(const util::Context& ctx, const Checkers& checkers);

// The period between cycles that the settings give: their interval in seconds, or 30 s
// without a manager or below the 5 s minimum.
util::Duration CheckPeriod(const config::Manager* cfgMgr);

class Scheduler {
 public:
  // Called on the task that ran the cycle, in registration order, one after the
  // other, each with its own copy; the cycle ends when the last one returns.
  using Listener = std::function<void(CheckResult)>;

  // `allCheckers` must outlive the scheduler; `cfgMgr` may be null.
  Scheduler(const Checkers& allCheckers, const config::Manager* cfgMgr);
  // Ends every loop (a cycle in progress is cancelled) and joins the loop tasks.
  // No CheckNow call may still be running.
  ~Scheduler();

  void OnChange(Listener listener);
  // Starts the loop on a task of its own: a cycle at once, then one per interval,
  // until `ctx` is cancelled. A loop already running ends at its next wait. The error,
  // logged too, when the task cannot be started; nothing runs then.
  std::optional<util::Error> Start(const util::Context& ctx);
  // Re-arms the running loop for a new interval: its next cycle starts at once, but
  // never while another cycle runs nor sooner than the shortest interval (5 s) after
  // the last cycle began, so that restarts in a burst merge into one cycle. Without a
  // running loop (before any Start, or once its context ended) it starts one with a
  // context that is never cancelled; the error, logged too, when that task cannot be
  // started.
  std::optional<util::Error> Restart();
  // One cycle on the caller's task, once no other cycle runs; returns when every
  // listener has returned. Runs nothing when `ctx` ends while it waits for its turn.
  void CheckNow(const util::Context& ctx);

 private:
  struct Loop;
  friend struct SchedulerInspector;  // tests: getInterval and the number of live loops

  std::optional<util::Error> startLoop(util::Context ctx);
  void run(const util::Context& ctx, Loop& loop);
  // Waits for the turn of a cycle and runs it; the time it began, none when `ctx`
  // ended first.
  std::optional<util::Context::Clock::time_point> doCheck(const util::Context& ctx);
  util::Duration getInterval() const;

  const Checkers allCheckers_;
  const config::Manager* const cfgMgr_;
  // Loop tasks not yet finished; the caller holds mu_.
  std::size_t liveLoopsLocked() const;

  // Guards latest_, onChange_, running_, loopTasks_ (and what each loop shares with
  // it), rearm_, cycleRunning_ and lastCycleStart_; held only for short steps, never
  // across a cycle.
  mutable std::mutex mu_;
  CheckResult latest_;
  std::vector<Listener> onChange_;
  bool running_ = false;
  // Signals the end of each loop task.
  std::condition_variable loopsDone_;
  // Set by Restart, taken by the running loop; wake_ signals it and a replaced loop.
  bool rearm_ = false;
  std::condition_variable_any wake_;
  // A cycle runs; cycleDone_ signals its end.
  bool cycleRunning_ = false;
  std::condition_variable_any cycleDone_;
  std::optional<util::Context::Clock::time_point> lastCycleStart_;
  // Every loop task started and not yet joined; finished ones are joined at the next
  // start, the rest by the destructor.
  std::list<Loop> loopTasks_;
  // Requested by the destructor: cancels the cycles of every loop and ends them.
  std::stop_source dying_;
};

std::unique_ptr<Scheduler> NewScheduler(const Checkers& allCheckers, const config::Manager* cfgMgr);

}  // namespace orvane::quality
