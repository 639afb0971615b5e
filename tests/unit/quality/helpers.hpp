#pragma once
// Test helpers: a settings file, a record that no check ran, and a look inside the
// scheduler (values handed over and log lines: support/wait.hpp, support/log_capture.hpp).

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

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/children.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "quality/scheduler.hpp"
#include "util/log.hpp"

namespace orvane::testing {

// A settings file with the defaults in a fresh temporary directory, removed at the end.
class TempConfigFile {
 public:
  TempConfigFile() : path_(dir_.File("config.toml")) {
    std::ofstream(path_) << "notifications = true\ninterval_seconds = 30\n";
  }
  const std::string& Path() const { return path_; }

 private:
  TempDir dir_;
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
