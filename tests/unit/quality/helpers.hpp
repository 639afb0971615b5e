#pragma once
// Test helpers: collect values handed over from other tasks and wait for them with a
// bound, capture log lines, a settings file, and a look inside the scheduler.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "../../support/wait.hpp"
#include "quality/scheduler.hpp"
#include "util/log.hpp"

namespace orvane::testing {

template <typename T>
class Recorder {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // True once at least `n` values have arrived; false after `bound`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return items_.size() >= n; });
  }
  std::vector<T> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// True when this process has no child at all, running or waiting to be reaped.
inline bool NoChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Captures every log message that starts with `prefix` while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string prefix) : prefix_(std::move(prefix)) {
    util::SetLogObserver([this](std::string_view message) {
      if (message.substr(0, prefix_.size()) == prefix_) lines_.Add(std::string(message));
    });
  }
  ~LogCapture() { util::SetLogObserver({}); }
  std::vector<std::string> Lines() const { return lines_.Items(); }
  bool WaitFor(std::size_t n) { return lines_.WaitFor(n); }

 private:
  std::string prefix_;
  Recorder<std::string> lines_;
};

// A settings file with the defaults in a fresh temporary directory, removed at the end.
class TempConfigFile {
 public:
  TempConfigFile() {
    char tmpl[] = "/tmp/orvane-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/config.toml";
    std::ofstream(path_) << "notifications = true\ninterval_seconds = 30\n";
  }
  ~TempConfigFile() { std::filesystem::remove_all(dir_); }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// A check that did not run leaves its record all zero, with no error.
inline void ExpectAllZero(const quality::CheckResult& r) {
  EXPECT_EQ(r.Ping.Sent, 0);
  EXPECT_EQ(r.Ping.Received, 0);
  EXPECT_EQ(r.Ping.Latency, util::Duration{0});
  EXPECT_FALSE(r.Ping.Error);
  EXPECT_EQ(r.DNS.ResolveTime, util::Duration{0});
  EXPECT_TRUE(r.DNS.Server.empty());
  EXPECT_FALSE(r.DNS.Success);
  EXPECT_FALSE(r.DNS.Error);
  EXPECT_EQ(r.HTTP.Status, 0);
  EXPECT_TRUE(r.HTTP.URL.empty());
  EXPECT_FALSE(r.HTTP.Success);
  EXPECT_FALSE(r.HTTP.Error);
}

}  // namespace orvane::testing

namespace orvane::quality {

struct SchedulerInspector {
  static util::Duration Interval(const Scheduler& s) { return s.getInterval(); }
  static std::size_t Loops(const Scheduler& s) {
    std::lock_guard lock(s.mu_);
    return s.liveLoopsLocked();
  }
  // True once exactly `n` loop tasks are left; false after `bound`.
  static bool WaitForLoops(Scheduler& s, std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(s.mu_);
    return s.loopsDone_.wait_for(lock, bound, [&] { return s.liveLoopsLocked() == n; });
  }
};

}  // namespace orvane::quality
