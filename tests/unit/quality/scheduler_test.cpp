/*
 * Drives Scheduler with no checkers, so each cycle yields an all-zero record and the tests watch
 * only timing, threading and logging. A listener from RecordCycles logs the record, thread and
 * time of every cycle into a Recorder. SchedulerInspector reads the interval and the number of
 * live loops. The tests cover the interval taken from settings, the log line per cycle, listener
 * order, restarts merging, cycles never overlapping, and loops ending when their context ends.
 */
#include "quality/scheduler.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "helpers.hpp"

namespace orvane::quality {
namespace {

using checker::DNSResult;
using checker::HTTPResult;
using checker::PingResult;

using namespace std::chrono_literals;
using orvane::testing::ExpectAllZero;
using orvane::testing::LogCapture;
using orvane::testing::Recorder;
using orvane::testing::TempConfigFile;

// No checker present: the cycles measure nothing and touch no network.
const Checkers kNoCheckers{};

// What one listener call saw: the record, the thread it ran on, and a steady time for measuring
// the spacing between cycles.
struct Cycle {
  CheckResult result;
  std::thread::id task;
  std::chrono::steady_clock::time_point at;
};

void RecordCycles(Scheduler& s, Recorder<Cycle>& cycles) {
  s.OnChange([&cycles](CheckResult r) {
    cycles.Add({std::move(r), std::this_thread::get_id(), std::chrono::steady_clock::now()});
  });
}

TEST(Scheduler, IntervalFromSettings) {
  // With no settings manager the interval is 30 s.
  EXPECT_EQ(SchedulerInspector::Interval(Scheduler(kNoCheckers, nullptr)), 30s);

  // Values below 5 (4, 0, -1) fall back to 30 s, and 5 is taken as is. The largest int64 count of
  // seconds saturates to Duration::max instead of overflowing.
  const std::pair<std::int64_t, util::Duration> cases[] = {
      {4, 30s}, {0, 30s}, {-1, 30s}, {5, 5s}, {3600, 1h},
      {std::numeric_limits<std::int64_t>::max(), util::Duration::max()},
  };
  TempConfigFile file;
  config::Manager mgr(file.Path());
  Scheduler s(kNoCheckers, &mgr);
  for (const auto& [seconds, want] : cases) {
    // The same scheduler reports each new value, so the interval is read from settings on every
    // call rather than fixed at construction.
    mgr.Override([&](config::AppConfig& c) { c.IntervalSeconds = seconds; });
    EXPECT_EQ(SchedulerInspector::Interval(s), want) << seconds;
  }
}

TEST(Scheduler, SummaryLineFollowsToggles) {
  struct Case {
    std::optional<config::CheckToggles> toggles;  // none: no settings manager
    const char* line;
  };
  // Without a manager all three checks count as enabled.
  const Case cases[] = {
      {std::nullopt, "[scheduler] check complete: ping=true dns=true http=true"},
      {config::CheckToggles{false, false, false}, "[scheduler] check complete: ping=false dns=false http=false"},
      {config::CheckToggles{true, false, true}, "[scheduler] check complete: ping=true dns=false http=true"},
  };
  for (const Case& c : cases) {
    TempConfigFile file;
    config::Manager mgr(file.Path());
    if (c.toggles) mgr.Override([&](config::AppConfig& cfg) { cfg.Checks = *c.toggles; });
    Scheduler s(kNoCheckers, c.toggles ? &mgr : nullptr);
    Recorder<Cycle> cycles;
    RecordCycles(s, cycles);
    LogCapture log("[scheduler]");

    // CheckNow runs one cycle on the calling thread, with one summary line and one listener call.
    s.CheckNow(util::Context::Background());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    ASSERT_EQ(cycles.Items().size(), 1u);
    ExpectAllZero(cycles.Items()[0].result);
  }
}

TEST(Scheduler, ListenersRunInOrderOnTheCyclesTask) {
  Scheduler s(kNoCheckers, nullptr);
  Recorder<std::pair<int, std::thread::id>> calls;
  bool added = false;
  s.OnChange([&](CheckResult) {
    calls.Add({1, std::this_thread::get_id()});
    // Registered during a cycle: first called in the next one.
    if (!std::exchange(added, true)) s.OnChange([&](CheckResult) { calls.Add({4, std::this_thread::get_id()}); });
  });
  s.OnChange([&](CheckResult) { calls.Add({2, std::this_thread::get_id()}); });
  s.OnChange([&](CheckResult) { calls.Add({3, std::this_thread::get_id()}); });

  s.CheckNow(util::Context::Background());
  s.CheckNow(util::Context::Background());  // CheckNow returns only after its listeners

  const auto me = std::this_thread::get_id();
  using Call = std::pair<int, std::thread::id>;
  // Listener 4 first appears in the second cycle, after 1, 2 and 3. Every call ran on the test
  // thread.
  const std::vector<Call> want{{1, me}, {2, me}, {3, me}, {1, me}, {2, me}, {3, me}, {4, me}};
  EXPECT_EQ(calls.Items(), want);
}

// A settings change re-arms the running loop; a burst of them (a page sending PUT
// after PUT) runs no more cycles than the shortest interval allows.
TEST(Scheduler, RestartsReArmTheLoopAndABurstMergesIntoOneCycle) {
  TempConfigFile file;  // interval 30 s: no timed cycle within this test
  config::Manager mgr(file.Path());
  Scheduler s(kNoCheckers, &mgr);
  Recorder<Cycle> cycles;
  RecordCycles(s, cycles);
  std::stop_source root;

  // Start runs a first cycle without waiting out the interval, on a task other than the caller's.
  s.Start(util::Context::WithToken(root.get_token()));
  ASSERT_TRUE(cycles.WaitFor(1, 5s));
  EXPECT_NE(cycles.Items()[0].task, std::this_thread::get_id());

  // Fifty restarts yield one more cycle, no sooner than about 5 s after the first. The 4900ms
  // bound leaves room for timer slack. The cycle runs on the same task, and exactly one loop
  // remains.
  for (int i = 0; i < 50; ++i) s.Restart();
  ASSERT_TRUE(cycles.WaitFor(2, 10s));
  const auto items = cycles.Items();
  EXPECT_EQ(items.size(), 2u);
  EXPECT_GE(items[1].at - items[0].at, 4900ms);
  EXPECT_EQ(items[1].task, items[0].task);
  EXPECT_EQ(SchedulerInspector::Loops(s), 1u);
}

// Timed cycles, restarts and requested cycles from several tasks at once: never two
// cycles at the same time, and each request still gets a cycle of its own.
TEST(Scheduler, CyclesNeverOverlapWhateverAsksForThem) {
  TempConfigFile file;
  config::Manager mgr(file.Path());
  mgr.Override([](config::AppConfig& c) { c.IntervalSeconds = 5; });
  Scheduler s(kNoCheckers, &mgr);
  // inside counts listeners running at this moment, most holds the highest value inside ever
  // reached, and count holds the total number of cycles.
  std::atomic<int> inside{0}, most{0}, count{0};
  s.OnChange([&](CheckResult) {
    const int now = ++inside;
    int seen = most.load();
    // On failure compare_exchange_weak reloads seen, so the loop ends once most is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // A cycle that takes a while, so that requests meet it.
    std::this_thread::sleep_for(20ms);
    ++count;
    --inside;
  });

  s.Start(util::Context::Background());
  {
    // Each jthread joins at the end of this block, so all 20 CheckNow calls have returned before
    // the checks below.
    std::vector<std::jthread> askers;
    for (int t = 0; t < 4; ++t) {
      askers.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          s.CheckNow(util::Context::Background());
          s.Restart();
        }
      });
    }
  }
  // A peak of 1 means no two cycles ran at once. At least 20 cycles means no CheckNow was merged
  // into a cycle that was already running.
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(count.load(), 20);
}

TEST(Scheduler, RestartBeforeStartStartsALoop) {
  Scheduler s(kNoCheckers, nullptr);
  Recorder<Cycle> cycles;
  RecordCycles(s, cycles);
  // Restart without a prior Start starts a single loop.
  s.Restart();
  ASSERT_TRUE(cycles.WaitFor(1, 5s));
  EXPECT_EQ(SchedulerInspector::Loops(s), 1u);
}

TEST(Scheduler, CancelledOrExpiredContextEndsTheLoopPromptly) {
  for (const bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    Scheduler s(kNoCheckers, nullptr);  // 30 s interval
    Recorder<Cycle> cycles;
    RecordCycles(s, cycles);
    std::stop_source root;
    util::Context ctx = util::Context::WithToken(root.get_token());
    // 300ms expires long before the 30 s interval, so a second cycle would prove the loop ignored
    // its context.
    if (byDeadline) ctx = ctx.WithTimeout(300ms);

    s.Start(ctx);
    ASSERT_TRUE(cycles.WaitFor(1, 5s));
    if (!byDeadline) root.request_stop();
    // The loop must end within 2 s after only its first cycle.
    EXPECT_TRUE(SchedulerInspector::WaitForLoops(s, 0, 2s));
    EXPECT_EQ(cycles.Items().size(), 1u);
  }
}

TEST(Scheduler, TimedCyclesFollowTheInterval) {
  TempConfigFile file;
  config::Manager mgr(file.Path());
  mgr.Override([](config::AppConfig& c) { c.IntervalSeconds = 5; });
  Scheduler s(kNoCheckers, &mgr);
  Recorder<Cycle> cycles;
  RecordCycles(s, cycles);

  s.Start(util::Context::Background());
  // Two timed cycles at a 5 s interval: the bound of 20 s leaves slack, and both ran on the loop's
  // one task.
  ASSERT_TRUE(cycles.WaitFor(2, 20s));
  const auto items = cycles.Items();
  EXPECT_GE(items[1].at - items[0].at, 4900ms);
  EXPECT_EQ(items[1].task, items[0].task);
}

}  // namespace
}  // namespace orvane::quality
