#pragma once
// Runs check cycles: at once when started, then one per interval from the settings,
// and on request. Cycles are not serialised; each has its own set and result.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "checker/dns.hpp"
#include "checker/http.hpp"
#include "checker/ping.hpp"
#include "quality/report.hpp"
#include "checker/tcp.hpp"
#include "config/config.hpp"
#include "util/context.hpp"

namespace orvane::quality {

// A set of checkers; an absent (null) one is not run. TCP is never run.
struct Checkers {
  checker::PingChecker* Ping = nullptr;
  checker::DNSChecker* DNS = nullptr;
  checker::HTTPChecker* HTTP = nullptr;
  checker::TCPChecker* TCP = nullptr;
};

// Runs the present checkers at once, each on its own task, and returns when all are done.
CheckResult RunAllChecks(const util::Context& ctx, const Checkers& checkers);

class Scheduler {
 public:
  // Called on the task that ran the cycle, in registration order, one after the
  // other, each with its own copy; the cycle ends when the last one returns.
  using Listener = std::function<void(CheckResult)>;

  // `allCheckers` must outlive the scheduler; `cfgMgr` may be null.
  Scheduler(const Checkers& allCheckers, const config::Manager* cfgMgr);
  // Ends every loop (a cycle in progress is cancelled) and waits for the loop tasks
  // to finish. No CheckNow call may still be running.
  ~Scheduler();

  void OnChange(Listener listener);
  // Starts the loop on a task of its own: a cycle at once, then one per interval,
  // until `ctx` is cancelled or a Restart replaces the loop.
  void Start(const util::Context& ctx);
  // Ends the current loop at its next wait and starts a new one (first cycle at once)
  // with a context that is never cancelled. Before any Start it simply starts a loop.
  void Restart();
  // One cycle on the caller's task; returns when every listener has returned.
  void CheckNow(const util::Context& ctx);

 private:
  struct StopSignal;
  friend struct SchedulerInspector;  // tests: getInterval and the number of live loops

  void startLoop(util::Context ctx, std::shared_ptr<StopSignal> stop);
  void run(util::Context ctx, std::shared_ptr<StopSignal> stop);
  void doCheck(const util::Context& ctx);
  util::Duration getInterval() const;

  const Checkers allCheckers_;
  const config::Manager* const cfgMgr_;
  // Guards latest_, onChange_, running_ and stopCh_; held only for short steps.
  mutable std::mutex mu_;
  CheckResult latest_;
  std::vector<Listener> onChange_;
  bool running_ = false;
  std::shared_ptr<StopSignal> stopCh_;
  // Loop tasks not yet finished (guarded by mu_); the destructor waits for 0.
  std::size_t loops_ = 0;
  std::condition_variable loopsDone_;
  // Requested by the destructor: cancels the cycles of every loop and ends them.
  std::stop_source dying_;
};

std::unique_ptr<Scheduler> NewScheduler(const Checkers& allCheckers, const config::Manager* cfgMgr);

}  // namespace orvane::quality
