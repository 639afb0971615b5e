#include "util/worker_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace orvane::util {
namespace {

using namespace std::chrono_literals;

// Holds the jobs that pass it until Open; counts those that reached it.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once `n` jobs have reached the gate; false after a bound.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// What the jobs did, in the order they did it.
using Journal = testing::Recorder<std::string>;

TEST(WorkerPool, OneWorkerRunsTheJobsInSubmissionOrderOnOneThread) {
  WorkerPool pool("[test] pool", 1, 100, WorkerPool::WhenFull::Reject);
  Journal journal;
  std::vector<std::thread::id> threads(50);
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      threads[i] = std::this_thread::get_id();
      journal.Add(std::to_string(i));
    }));
    want.push_back(std::to_string(i));
  }
  pool.Stop();
  EXPECT_EQ(journal.Items(), want);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(WorkerPool, WhenTheQueueIsFull) {
  struct Case {
    WorkerPool::WhenFull whenFull;
    std::vector<bool> accepted;  // of a, b, c, d, submitted while the worker is held
    std::vector<std::string> ran;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {WorkerPool::WhenFull::Reject, {true, true, false, false}, {"held", "a", "b"}, {}},
      {WorkerPool::WhenFull::DropOldest,
       {true, true, true, true},
       {"held", "c", "d"},
       {"[test] pool fell behind: dropped its oldest waiting event (1 dropped so far)",
        "[test] pool fell behind: dropped its oldest waiting event (2 dropped so far)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whenFull == WorkerPool::WhenFull::Reject ? "Reject" : "DropOldest");
    std::optional<testing::LogCapture> logged(std::in_place, "[test]");
    Gate gate;
    Journal ran;
    WorkerPool pool("[test] pool", 1, 2, c.whenFull);
    ASSERT_TRUE(pool.Submit([&] {
      gate.Pass();
      ran.Add("held");
    }));
    // The worker holds the first job: the queue is empty and has room for two.
    ASSERT_TRUE(gate.WaitArrived(1));
    std::vector<bool> accepted;
    for (const std::string name : {"a", "b", "c", "d"}) accepted.push_back(pool.Submit([&, name] { ran.Add(name); }));
    gate.Open();
    pool.Stop();
    const auto logs = logged->Lines();
    logged.reset();
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(ran.Items(), c.ran);
    EXPECT_EQ(logs, c.logged);
  }
}

TEST(WorkerPool, StopFinishesEveryQueuedJobJoinsAndRefusesMore) {
  WorkerPool pool("[test] pool", 2, 100, WorkerPool::WhenFull::Reject);
  Gate gate;
  std::mutex mu;
  int done = 0, running = 0;
  // Held by every job: its use count shows that the finished jobs were released.
  auto token = std::make_shared<int>(0);
  const auto job = [&](bool hold) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    if (hold) gate.Pass();
    std::lock_guard lock(mu);
    --running;
    ++done;
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit([job, i, token] { job(i < 2); }));
  ASSERT_TRUE(gate.WaitArrived(2));

  // Opens the gate only once Stop has begun (it refuses new jobs from then on), so
  // that Stop starts with two jobs running and eight waiting.
  std::jthread releaser([&] {
    while (pool.Submit([] {})) std::this_thread::sleep_for(1ms);
    gate.Open();
  });
  pool.Stop();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(done, 10);
    EXPECT_EQ(running, 0);
  }
  releaser.join();
  EXPECT_EQ(token.use_count(), 1);

  bool ranAfterStop = false;
  EXPECT_FALSE(pool.Submit([&] { ranAfterStop = true; }));
  pool.Stop();
  EXPECT_FALSE(ranAfterStop);
}

}  // namespace
}  // namespace orvane::util
