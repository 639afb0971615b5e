/*
 * Exercises the command runner that turns quality reports into on-poor and on-recover commands.
 * The first tests drive OnQualityChange with a recording command function, so only the drop and
 * recovery transitions are checked. The safeBuffer test checks how recorded output is capped. The
 * fixture tests run real shell commands and read back three things: what the runner logged, what
 * it added to a shared command history, and what the commands wrote to a marker file in a per-test
 * temporary directory. Records and log lines from earlier tests can still arrive, so each test
 * only counts what came after the last mark().
 */
#include "commands/command_runner.hpp"

#include <atomic>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/command_history.hpp"
#include "support/fake_program.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "util/file.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using commands::CommandRunner;
using quality::QualityLevel;
using quality::QualityReport;

namespace {

// Only the level matters to the runner in these tests; every other report field keeps its default.
QualityReport report(QualityLevel level) {
  QualityReport r;
  r.Level = level;
  return r;
}

// A level value outside the named ones. The cases below expect it to count as not poor, so it
// starts no drop and ends one.
const QualityLevel Unknown{7};

TEST(CommandRunnerTest, DropsAndRecoveriesCallTheCommandFunction) {
  struct Case {
    std::string name;
    std::vector<QualityLevel> levels;
    std::vector<std::string> want;
  } cases[] = {
      {"first report poor", {QualityLevel::Poor}, {"on-poor:P"}},
      {"first report offline", {QualityLevel::Offline}, {"on-poor:P"}},
      {"poor then offline is one drop", {QualityLevel::Poor, QualityLevel::Offline}, {"on-poor:P"}},
      {"good levels only", {QualityLevel::Excellent, QualityLevel::Good, QualityLevel::Fair}, {}},
      {"unknown first is not a drop", {Unknown}, {}},
      {"unknown after a drop recovers", {QualityLevel::Poor, Unknown}, {"on-poor:P", "on-recover:R"}},
      {"offline, fair, poor", {QualityLevel::Offline, QualityLevel::Fair, QualityLevel::Poor},
       {"on-poor:P", "on-recover:R", "on-poor:P"}},
      {"repeats change nothing",
       {QualityLevel::Poor, QualityLevel::Poor, QualityLevel::Good, QualityLevel::Excellent, QualityLevel::Offline},
       {"on-poor:P", "on-recover:R", "on-poor:P"}},
  };
  // Each case starts from a fresh runner, so the first report is judged against the not-dropped
  // starting state. In "repeats change nothing" the second Poor adds no call, and Good followed by
  // Excellent gives a single recovery.
  for (const auto& c : cases) {
    // With no history, and with a command function set below, nothing is run or recorded; "P" and
    // "R" only come back through the function.
    CommandRunner r("P", "R", nullptr);
    std::vector<std::string> calls;
    r.SetCmdFunc([&calls](const std::string& label, const std::string& cmd) { calls.push_back(label + ":" + cmd); });
    for (auto level : c.levels) r.OnQualityChange(report(level));
    EXPECT_EQ(calls, c.want) << c.name;
  }

  // The state moves on even for an empty command: the function still hears of it.
  CommandRunner r("", "R", nullptr);
  std::vector<std::string> calls;
  r.SetCmdFunc([&calls](const std::string& label, const std::string& cmd) { calls.push_back(label + ":" + cmd); });
  r.OnQualityChange(report(QualityLevel::Poor));
  r.OnQualityChange(report(QualityLevel::Good));
  EXPECT_EQ(calls, (std::vector<std::string>{"on-poor:", "on-recover:R"}));
}

TEST(SafeBufferTest, KeepsTheStartAndCountsTheRest) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"under the limit", {"abc", "def"}, "abcdef"},
      {"exactly the limit", {"abcd", "efgh"}, "abcdefgh"},
      {"over it", {"abc", "defgh", "ij", "k\n"}, "abcdefgh\n[4 bytes of output left out]\n"},
      {"one write over it", {"0123456789\n"}, "01234567\n[3 bytes of output left out]\n"},
      {"cut at a line end", {"abcdefg\n", "more\n"}, "abcdefg\n[5 bytes of output left out]\n"},
      // "é" is two bytes and would not fit whole; nothing after a cut is kept, even what would fit.
      {"no half character", {"abcdefg", "\xc3\xa9", "x"}, "abcdefg\n[3 bytes of output left out]\n"},
      {"no half of a four-byte character", {"abcde", "\xf0\x9f\x98\x80"}, "abcde\n[4 bytes of output left out]\n"},
  };
  // The limit is 8 bytes. In "over it", abc and defgh fill exactly 8, so ij and k\n are the 4
  // bytes left out. The kept text does not end in a newline, so one is added before the note. In
  // "cut at a line end" the kept text already ends with one, so none is added.
  for (const auto& c : cases) {
    commands::safeBuffer buf(8);
    // Write reports the whole input as taken even when part of it is dropped, so the writer never
    // sees a short write.
    for (const auto& w : c.writes) EXPECT_EQ(buf.Write(w), w.size()) << c.name;
    EXPECT_EQ(buf.String(), c.want) << c.name;
  }
}

// Real commands through /bin/sh, recorded in a process-wide command history that
// outlives every command task.
class CommandRunnerRunTest : public ::testing::Test {
 protected:
  // Made on first use and never freed, so tasks still finishing from earlier tests can add to it;
  // each test tells its own records apart by ID against baseline.
  static commands::CommandHistory* history() {
    static commands::CommandHistory* h = new commands::CommandHistory(100);
    return h;
  }

  void SetUp() override {
    // Each test gets a fresh directory from mkdtemp, so marker files never carry over between
    // tests.
    char tmpl[] = "/tmp/orvane-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Taking the baseline last makes each test ignore records and log lines left behind by tests
    // before it.
    mark();
  }
  void TearDown() override { fs::remove_all(dir); }

  // From now on, only later records and log lines count.
  void mark() {
    auto all = history()->GetAll();
    // IDs are expected to rise with each record. baseline is the newest ID seen, or 0 when the
    // history is empty, so the first new record should be baseline + 1.
    baseline = all.empty() ? 0 : all.back().ID;
    // Take empties the capture, dropping the lines from before the mark.
    log.Take();
  }

  // The records added since the last mark(), once there are `n` of them (bounded wait).
  std::vector<commands::CommandRecord> waitRecords(std::size_t n) {
    std::vector<commands::CommandRecord> got;
    // After 20 seconds the wait gives up and returns the short list, which is why every caller
    // asserts the size itself.
    orvane::testing::Eventually([&] { return (got = history()->GetAfter(baseline)).size() >= n; }, std::chrono::seconds(20));
    return got;
  }
  std::vector<std::string> cmdLogs() const { return log.Lines(); }
  std::string marker() const {
    auto text = util::ReadFile(dir + "/marker");
    // A missing or unreadable marker reads as empty, meaning no command wrote to it.
    return text ? *text : "";
  }
  static CommandRunner::Clock fakeClock(std::atomic<std::int64_t>& nanos) {
    // The clock reads nanos on every call, so storing a new value moves the runner's time; nanos
    // must outlive the runner that holds this clock.
    return [&nanos] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos.load())); };
  }

  std::string dir;
  std::int64_t baseline = 0;
  orvane::testing::LogCapture log{"[cmd]"};
};

TEST_F(CommandRunnerRunTest, DropRunsTheCommandAndRecordsIt) {
  const std::string cmd = "echo poor >> " + dir + "/marker; echo done";
  auto r = commands::NewCommandRunner(cmd, "", history());
  r->OnQualityChange(report(QualityLevel::Poor));
  auto recs = waitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  const auto& rec = recs[0];
  // No other record may come between the baseline and this one.
  EXPECT_EQ(rec.ID, baseline + 1);
  EXPECT_EQ(rec.Label, "on-poor");
  EXPECT_EQ(rec.Command, cmd);
  EXPECT_EQ(rec.Output, "done\n");
  EXPECT_TRUE(rec.Success);
  EXPECT_EQ(rec.Error, "");
  EXPECT_FALSE(rec.FromRoot);
  // Accepted durations are "0s", whole milliseconds from 1 to 999 such as "42ms", or seconds with
  // up to three decimals such as "1.5s".
  EXPECT_TRUE(std::regex_match(rec.Duration, std::regex(R"(0s|[1-9][0-9]{0,2}ms|[0-9]+(\.[0-9]{1,3})?s)")))
      << rec.Duration;
  EXPECT_FALSE(rec.Started.IsZero());
  EXPECT_LE(rec.Started, rec.Finished);
  EXPECT_EQ(marker(), "poor\n");
  // The success line repeats the record's Duration text exactly.
  EXPECT_EQ(cmdLogs(), (std::vector<std::string>{"[cmd] running \"on-poor\": " + cmd,
                                                 "[cmd] \"on-poor\" succeeded in " + rec.Duration}));
}

TEST_F(CommandRunnerRunTest, CooldownPerLabel) {
  std::atomic<std::int64_t> nanos{0};
  auto secs = [&nanos](double s) { nanos = static_cast<std::int64_t>(s * 1e9); };
  CommandRunner r("echo poor >> " + dir + "/marker", "echo recover >> " + dir + "/marker", history(), std::chrono::seconds(60),
                  fakeClock(nanos));

  secs(0);
  r.OnQualityChange(report(QualityLevel::Offline));  // runs on-poor
  r.OnQualityChange(report(QualityLevel::Fair));     // runs on-recover: the labels don't hold each other back
  // Waiting for both records before moving the clock makes sure both starts happened at time 0.
  ASSERT_EQ(waitRecords(2).size(), 2u);
  secs(1);
  r.OnQualityChange(report(QualityLevel::Poor));  // on-poor cooling down
  secs(59.999);
  r.OnQualityChange(report(QualityLevel::Good));  // on-recover cooling down
  // Both starts were at 0 s, so the skips at 1 s and 59.999 s fall inside the 60 s window and the
  // run at 60 s does not. The window is therefore measured from each label's last start, and its
  // end is inclusive.
  secs(60);
  r.OnQualityChange(report(QualityLevel::Poor));  // exactly 60 s after its start: runs
  auto recs = waitRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Label, "on-poor");

  std::vector<std::string> starts, skips;
  for (const auto& l : cmdLogs()) {
    // Lines are cut at the first ':' so the command text is left out of the comparison.
    if (l.find("running") != std::string::npos) starts.push_back(l.substr(0, l.find(':')));
    if (l.find("skipping") != std::string::npos) skips.push_back(l);
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"[cmd] running \"on-poor\"", "[cmd] running \"on-recover\"",
                                              "[cmd] running \"on-poor\""}));
  EXPECT_EQ(skips, (std::vector<std::string>{"[cmd] skipping \"on-poor\" (cooldown)",
                                             "[cmd] skipping \"on-recover\" (cooldown)"}));
  std::string m = marker();
  // The commands run as separate tasks, so their lines may land in the marker in any order.
  // Sorting both sides compares only which characters were written.
  std::sort(m.begin(), m.end());
  std::string want = "poor\nrecover\npoor\n";
  std::sort(want.begin(), want.end());
  EXPECT_EQ(m, want);
}

TEST_F(CommandRunnerRunTest, EmptyCommandDoesNothingButTheStateMoves) {
  CommandRunner r("", "echo recover >> " + dir + "/marker", history());
  r.OnQualityChange(report(QualityLevel::Poor));
  r.execLocal("on-other", "echo other >> " + dir + "/marker");  // unknown labels run nothing
  r.OnQualityChange(report(QualityLevel::Good));
  auto recs = waitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Label, "on-recover");
  EXPECT_EQ(marker(), "recover\n");
  // Only the on-recover run logs, a start line and a result line; the empty on-poor command and
  // the unknown label add none.
  ASSERT_EQ(cmdLogs().size(), 2u);
  // rfind at position 0 checks that the line starts with the prefix.
  EXPECT_EQ(cmdLogs()[0].rfind("[cmd] running \"on-recover\": ", 0), 0u);
}

TEST_F(CommandRunnerRunTest, FailuresAreRecordedWithTheirOutput) {
  struct Case {
    std::string cmd, output, error;
  } cases[] = {
      {"echo partial; echo oops >&2; exit 3", "partial\noops\n", "exit status 3"},
      {"echo before; kill -KILL $$", "before\n", "signal: killed"},
      {"kill -TERM $$", "", "signal: terminated"},
  };
  // Output holds stdout and stderr together, so "oops" from stderr is in the first case's record.
  // kill on $$ signals the shell itself, so the command ends by that signal rather than with an
  // exit status.
  for (const auto& c : cases) {
    // Each case takes its own mark, so waitRecords(1) sees only this case's record.
    mark();
    auto r = commands::NewCommandRunner(c.cmd, "", history());
    r->OnQualityChange(report(QualityLevel::Poor));
    auto recs = waitRecords(1);
    ASSERT_EQ(recs.size(), 1u) << c.cmd;
    EXPECT_FALSE(recs[0].Success) << c.cmd;
    EXPECT_EQ(recs[0].Error, c.error) << c.cmd;
    EXPECT_EQ(recs[0].Output, c.output) << c.cmd;
    auto lines = cmdLogs();
    // Each failed run logs a start line and then a failure line ending in the same error text as
    // the record.
    ASSERT_EQ(lines.size(), 2u) << c.cmd;
    EXPECT_EQ(lines[1], "[cmd] \"on-poor\" failed after " + recs[0].Duration + ": " + c.error);
  }
}

// Points our own standard output and error at files for as long as it lives.
class CapturedStreams {
 public:
  // Both stdio buffers are flushed before the descriptors move, so text printed earlier goes to
  // the real streams and not into these files.
  explicit CapturedStreams(const std::string& dir) : outPath_(dir + "/stdout"), errPath_(dir + "/stderr") {
    std::fflush(stdout);
    std::fflush(stderr);
    // The original descriptors are kept so restore() can put them back.
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    // O_CLOEXEC keeps these temporary descriptors out of child processes. Only the copies on 1 and
    // 2, which dup2 makes without the flag, are inherited.
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
  }
  ~CapturedStreams() { restore(); }
  void restore() {
    // savedOut_ is -1 once restored, so a second call, such as the destructor's after an explicit
    // restore(), does nothing.
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  // Unreadable files read as empty.
  std::string out() const { return util::ReadFile(outPath_).value_or(""); }
  std::string err() const { return util::ReadFile(errPath_).value_or(""); }

 private:
  std::string outPath_, errPath_;
  int savedOut_ = -1, savedErr_ = -1;
};

TEST_F(CommandRunnerRunTest, BothStreamsAreRecordedInOrderAndPassedThrough) {
  // Each line is written once the runner has passed the one before on to our streams
  // (so it has read it), which makes the order of arrival certain; a line that is never
  // passed on ends the command with a failure after a bound.
  const std::string cmd = std::string(orvane::testing::kShellSeen) + "cd '" + dir + "'; echo first-out; " +
                          "seen first-out stdout; echo second-err >&2; seen second-err stderr; echo third-out";
  // Captured before the runner is made, so everything the command prints passes through the files.
  CapturedStreams captured(dir);
  auto r = commands::NewCommandRunner("", cmd, history());
  r->OnQualityChange(report(QualityLevel::Poor));
  // The runner's on-poor command is empty, so only the recovery on Excellent runs cmd.
  r->OnQualityChange(report(QualityLevel::Excellent));
  auto recs = waitRecords(1);
  // Streams go back before the assertions so failure messages reach the terminal.
  captured.restore();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].Success);
  // The record keeps both streams in the order lines arrived. Each line is passed on only to the
  // stream it came from, as the next three checks show.
  EXPECT_EQ(recs[0].Output, "first-out\nsecond-err\nthird-out\n");
  EXPECT_NE(captured.out().find("first-out\nthird-out\n"), std::string::npos) << captured.out();
  EXPECT_NE(captured.err().find("second-err\n"), std::string::npos) << captured.err();
  EXPECT_EQ(captured.out().find("second-err"), std::string::npos);
}

TEST_F(CommandRunnerRunTest, LongOutputIsCutInTheRecordButNotOnOurStreams) {
  CapturedStreams captured(dir);
  auto r = commands::NewCommandRunner("head -c 200000 /dev/zero | tr '\\0' a; head -c 1000 /dev/zero | tr '\\0' b >&2", "",
                                      history());
  r->OnQualityChange(report(QualityLevel::Poor));
  auto recs = waitRecords(1);
  captured.restore();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].Success) << recs[0].Error;
  // The command writes 200000 + 1000 = 201000 bytes and 135464 are left out, so the record keeps
  // the first 65536, all from the stdout part. That text has no newline, so one goes before the
  // note.
  EXPECT_EQ(recs[0].Output, std::string(commands::kMaxRecordedOutput, 'a') + "\n[135464 bytes of output left out]\n");
  // Passing output through is not capped: all 200000 bytes reach our stdout.
  EXPECT_EQ(captured.out(), std::string(200000, 'a'));
  EXPECT_NE(captured.err().find(std::string(1000, 'b')), std::string::npos) << "the log shares this stream";
}

TEST_F(CommandRunnerRunTest, NothingIsRecordedWithoutAHistory) {
  auto r = commands::NewCommandRunner("echo ran >> " + dir + "/marker", "", nullptr);
  r->OnQualityChange(report(QualityLevel::Poor));
  // The success line is the run's last step before recording.
  log.WaitFor(2, std::chrono::seconds(20));
  ASSERT_EQ(cmdLogs().size(), 2u);
  EXPECT_EQ(marker(), "ran\n");
  // With a null history the command still runs and both lines are logged, but no record is added.
  EXPECT_TRUE(history()->GetAfter(baseline).empty());
}

// The run ends while a command still runs: the runner stops waiting for it and joins
// its task at once, the command goes on unharmed, and nothing is recorded for it.
TEST_F(CommandRunnerRunTest, EndingTheRunnerLeavesARunningCommandAlone) {
  const std::string pidFile = dir + "/pid";
  {
    // exec replaces the shell with sleep, so the PID written from $$ is the sleeping process. Its
    // streams point at /dev/null, not at the runner's pipes.
    auto r = commands::NewCommandRunner("echo $$ > " + pidFile + "; exec sleep 30 </dev/null >/dev/null 2>&1", "",
                                        history());
    r->OnQualityChange(report(QualityLevel::Poor));
    // The newline shows that echo finished writing the PID; the runner is destroyed when this
    // block ends.
    orvane::testing::Eventually([&] { return util::ReadFile(pidFile).value_or("").find('\n') != std::string::npos; },
                        std::chrono::seconds(20));
  }
  const pid_t pid = std::stoi(util::ReadFile(pidFile).value_or("0"));
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the command was killed";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  const auto logs = cmdLogs();
  ASSERT_EQ(logs.size(), 2u);
  // The second line is the shutdown notice instead of a result line, and no record follows it.
  EXPECT_EQ(logs[1], "[cmd] \"on-poor\" still running at shutdown; left to itself");
  EXPECT_TRUE(history()->GetAfter(baseline).empty());
}

}  // namespace
