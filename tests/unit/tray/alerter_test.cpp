/*
 * Tests the Alerter against a fake notify-send that is alone on PATH, so the fake is the only
 * notifier it can start. The fake appends "title|body" to a log when it starts, then keeps running
 * while a gate file exists, which stands in for a notifier that never returns. Each test sends
 * alerts, polls the log through Eventually until the expected starts appear, and then frees the
 * fake by removing the gate, by the time limit, or by Stop. It checks the order of the logged
 * starts and, where asked, that no child process is left.
 */
#include "tray/alerter.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/fake_program.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"
#include "util/file.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::tray::Alerter;

namespace {

using orvane::testing::Eventually;
using orvane::testing::NoChildren;
using orvane::testing::WriteProgram;

// A private PATH holding one fake notify-send, which records "title|body" when it
// starts and then runs on while the gate file exists (a notification daemon that
// does not answer).
class AlerterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-alerter-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmpl, real), nullptr);
    dir = real;
    gate = dir + "/gate";
    log = dir + "/log";
    env.Set("PATH", dir);
    // The script logs only its third and fourth arguments, so the title and body must follow two
    // leading arguments.
    WriteProgram(dir + "/notify-send", "printf '%s|%s\\n' \"$3\" \"$4\" >>'" + log + "'\n"
                                       "while [ -e '" + gate + "' ]; do /bin/sleep 0.02; done\n");
    // The gate exists before any Send, so the first notifier keeps running until the gate is
    // removed or the notifier is ended.
    std::ofstream(gate) << "";
  }
  void TearDown() override {
    fs::remove_all(dir);
  }

  // The notifications started so far, oldest first.
  std::vector<std::string> Started() const {
    std::vector<std::string> lines;
    std::string text = orvane::util::ReadFile(log).value_or("");
    // Only lines ending in a newline are taken, so a half-written last line is ignored: "a|1\nb|"
    // gives just "a|1".
    for (std::size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) {
      lines.push_back(text.substr(i, j - i));
    }
    return lines;
  }
  bool WaitForStarted(std::size_t n) {
    return Eventually([&] { return Started().size() >= n; });
  }

  std::string dir, gate, log;
  orvane::testing::ScopedEnv env;
};

using Lines = std::vector<std::string>;

TEST_F(AlerterTest, SendReturnsAtOnceAndANewerAlertReplacesTheWaitingOne) {
  Alerter alerts;
  alerts.Send("first", "1");  // hangs while the gate stands
  ASSERT_TRUE(WaitForStarted(1));
  alerts.Send("second", "2");
  alerts.Send("third", "3");
  fs::remove(gate);
  ASSERT_TRUE(WaitForStarted(2));
  alerts.Stop();
  // "second" never starts: while "first" was still running, "third" replaced it as the one waiting
  // alert.
  EXPECT_EQ(Started(), (Lines{"first|1", "third|3"}));
}

TEST_F(AlerterTest, AHungNotifierIsEndedAtTheLimitAndTheNextAlertGoesOut) {
  Alerter alerts(200ms);
  alerts.Send("first", "1");
  ASSERT_TRUE(WaitForStarted(1));
  alerts.Send("second", "2");
  // The gate never falls: only the limit lets the second one out.
  ASSERT_TRUE(WaitForStarted(2)) << "the hung notifier was never ended";
  alerts.Stop();
  EXPECT_EQ(Started(), (Lines{"first|1", "second|2"}));
  EXPECT_TRUE(NoChildren());
}

TEST_F(AlerterTest, StopEndsTheRunningNotifierAndNothingGoesOutAfterIt) {
  // With a one-hour limit, only Stop can end the running notifier here.
  Alerter alerts(1h);
  alerts.Send("running", "1");
  ASSERT_TRUE(WaitForStarted(1));
  alerts.Send("waiting", "2");
  alerts.Stop();
  EXPECT_TRUE(NoChildren()) << "Stop returned with the notifier still running";
  alerts.Send("after", "3");
  // A second Stop after the first is called just as the fixture's other calls are, with no extra
  // checks on it.
  alerts.Stop();
  fs::remove(gate);
  EXPECT_EQ(Started(), (Lines{"running|1"}));
  EXPECT_TRUE(NoChildren());
}

}  // namespace
