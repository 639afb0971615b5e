/*
 * Runs real programs, mostly /bin/sh, through Process::Start and StartDetached, and checks what
 * the program sees and what the caller gets back. The sh helper starts a shell with both output
 * streams piped and collects the output per stream and in arrival order through ReadOutput. It
 * then waits for the shell and keeps its ending as an optional Error. The tests cover exit and
 * signal texts, stream separation, stdin, the environment, descriptor passing, signalling, running
 * as another user, and detached starts that leave no child behind.
 */
#include "util/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/fake_program.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/file.hpp"

using namespace orvane::util;
using orvane::testing::Eventually;
using orvane::testing::NoChildren;

namespace {

// status is empty when the program exited with 0; otherwise it holds the exit or signal text.
struct Output {
  std::string out, err, both;
  std::optional<Error> status;
};

// Runs /bin/sh -c `script` with both output streams piped and collected; with a
// `mirror`, each piece read is appended to that file as well, as soon as it is read.
Output sh(const std::string& script, ProcessSpec launch = {}, const std::string& mirror = "") {
  // The script is passed to -c as one argument, and Args includes argv[0] itself.
  launch.Path = "/bin/sh";
  launch.Args = {"/bin/sh", "-c", script};
  launch.Stdout = Stream::Pipe;
  launch.Stderr = Stream::Pipe;
  auto p = Process::Start(launch);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  Output r;
  if (!p) return r;
  (*p)->ReadOutput([&r, &mirror](int stream, std::string_view data) {
    (stream == 1 ? r.out : r.err).append(data);
    // stream 1 is stdout and any other value counts as stderr; both keeps the order in which the
    // pieces arrived.
    r.both.append(data);
    // The mirror file is opened and appended to for each piece, so its content grows as soon as
    // data is read.
    if (!mirror.empty()) std::ofstream(mirror, std::ios::app) << data;
  });
  r.status = (*p)->Wait();
  return r;
}

// A normal exit gives "exit status N", a death by signal gives "signal: " followed by the signal's
// text, and exit 0 gives no error at all.
TEST(ProcessTest, EndingsBecomeErrorTexts) {
  struct Case {
    std::string script;
    std::optional<std::string> want;
  } cases[] = {
      {"exit 0", std::nullopt},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -PIPE $$", "signal: broken pipe"},
  };
  for (const auto& c : cases) {
    Output r = sh(c.script);
    if (!c.want) {
      EXPECT_FALSE(r.status.has_value()) << c.script << ": " << r.status->Message();
    } else {
      ASSERT_TRUE(r.status.has_value()) << c.script;
      EXPECT_EQ(r.status->Message(), *c.want) << c.script;
    }
  }
}

TEST(ProcessTest, SignalDescriptions) {
  EXPECT_EQ(SignalText(SIGKILL), "killed");
  EXPECT_EQ(SignalText(SIGHUP), "hangup");
  EXPECT_EQ(SignalText(SIGUSR1), "user defined signal 1");
  EXPECT_EQ(SignalText(SIGXCPU), "CPU time limit exceeded");
  EXPECT_EQ(SignalText(SIGIO), "I/O possible");
  // A signal without its own text falls back to "signal N".
  EXPECT_EQ(SignalText(SIGRTMIN + 2), "signal " + std::to_string(SIGRTMIN + 2));
}

TEST(ProcessTest, StartFailureNamesTheProgram) {
  ProcessSpec launch;
  launch.Path = "/nonexistent/program";
  auto p = Process::Start(launch);
  ASSERT_FALSE(p.has_value());
  // The bad path is reported by Start itself, with the fork/exec prefix, not later from Wait.
  EXPECT_EQ(p.error().Message(), "fork/exec /nonexistent/program: no such file or directory");
}

TEST(ProcessTest, OutputStreamsStaySeparateAndInOrder) {
  // Each line is written once the one before has been read, which makes the order
  // of arrival certain.
  orvane::testing::TempDir dir;
  const std::string read = dir.File("read");
  // read is given both to the mirror and to each seen call, which ties the script's pace to what
  // the parent has read so far.
  Output r = sh(std::string(orvane::testing::kShellSeen) + "printf 'one\\n'; seen one '" + read +
                    "'; printf 'two\\n' >&2; seen two '" + read + "'; printf 'three\\n'",
                {}, read);
  EXPECT_FALSE(r.status.has_value());
  EXPECT_EQ(r.out, "one\nthree\n");
  EXPECT_EQ(r.err, "two\n");
  EXPECT_EQ(r.both, "one\ntwo\nthree\n");

  // Larger than a pipe's buffer on both streams at once: nothing blocks or gets lost.
  r = sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
}

TEST(ProcessTest, StdinIsTheNullDevice) {
  // cat finishes at once only because stdin gives end of file immediately; otherwise this test
  // would hang.
  Output r = sh("cat; echo done");
  EXPECT_FALSE(r.status.has_value());
  EXPECT_EQ(r.out, "done\n");
}

TEST(ProcessTest, EnvironmentInheritedOrExact) {
  ::setenv("ORVANE_PROCESS_TEST", "inherited", 1);
  // With Env unset, the child inherits our environment.
  EXPECT_EQ(sh("printf %s \"$ORVANE_PROCESS_TEST\"").out, "inherited");

  ProcessSpec launch;
  // With Env set, the child gets exactly these entries, in this order, including one with an empty
  // value.
  launch.Env = std::vector<std::string>{"ONLY=this", "EMPTY="};
  launch.Path = "/usr/bin/env";
  launch.Args = {"env"};
  launch.Stdout = Stream::Pipe;
  auto p = Process::Start(launch);
  ASSERT_TRUE(p.has_value());
  std::string out;
  (*p)->ReadOutput([&out](int, std::string_view d) { out.append(d); });
  EXPECT_FALSE((*p)->Wait().has_value());
  EXPECT_EQ(out, "ONLY=this\nEMPTY=\n");
}

TEST(ProcessTest, ExtraDescriptorIsMappedAndNothingElseLeaks) {
  int pfd[2];
  ASSERT_EQ(::pipe2(pfd, O_CLOEXEC), 0);
  // A descriptor of ours without close-on-exec must still not reach the program.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);

  ProcessSpec launch;
  // Maps our pfd[1] to descriptor 3 in the child.
  launch.ExtraFds = {{pfd[1], 3}};
  // $$ is the shell's pid, so ls lists the shell's descriptors. Only 0 to 3 may appear there,
  // which rules out both leaky and pfd[0].
  Output r = sh("echo via-three >&3; ls /proc/$$/fd; true", launch);
  ::close(pfd[1]);
  char buf[64] = {};
  // Our write end was closed first, so read returns the line the shell wrote through descriptor 3.
  ssize_t n = ::read(pfd[0], buf, sizeof buf - 1);
  ::close(pfd[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "via-three\n");
  EXPECT_FALSE(r.status.has_value()) << r.err;
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
  ::close(leaky);
}

TEST(ProcessTest, SignalReachesTheChildUntilItIsWaitedFor) {
  ProcessSpec launch;
  launch.Path = "/bin/sleep";
  launch.Args = {"sleep", "30"};
  auto p = Process::Start(launch);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->Signal(SIGTERM));
  auto err = (*p)->Wait();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "signal: terminated");
  // Once Wait has reaped the child, Signal returns false instead of sending to a pid that may have
  // been reused.
  EXPECT_FALSE((*p)->Signal(SIGTERM)) << "the pid may belong to someone else now";
}

TEST(ProcessTest, RunsAsAnotherUser) {
  if (::geteuid() != 0) ORVANE_SKIP() << "needs root to change user";
  ProcessSpec launch;
  launch.Uid = 65534;
  launch.Gid = 65534;
  Output r = sh("id -u; id -g; id -G", launch);
  EXPECT_FALSE(r.status.has_value()) << r.err;
  // id -G printing only 65534 shows that the supplementary groups are replaced as well, not just
  // the uid and gid.
  EXPECT_EQ(r.out, "65534\n65534\n65534\n");
}

TEST(ProcessTest, DetachedProgramIsNoChildOfOursAndGetsOnlyItsStreams) {
  orvane::testing::TempDir dir;
  const std::string report = dir.File("report");
  // Without close-on-exec, as a careless library would open it.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);

  // The shell writes its session id, then its open descriptors, and publishes the
  // report by renaming it once complete.
  ProcessSpec launch;
  launch.Path = "/bin/sh";
  // Args after the script become $0, so $0 is the report path. Stdout goes to report.part, sid is
  // the sixth field read from /proc/$$/stat, and the final rename makes the report appear only
  // once it is complete.
  launch.Args = {"/bin/sh", "-c",
                 "exec >\"$0.part\"; read -r pid comm state ppid pgrp sid rest </proc/$$/stat; echo \"$sid\"; "
                 "ls /proc/$$/fd; mv \"$0.part\" \"$0\"",
                 report};
  auto err = StartDetached(launch);
  ::close(leaky);
  ASSERT_FALSE(err.has_value()) << err->Message();
  // NoChildren is checked right after the call, so neither the program nor any process that
  // started it may still be our child at that point.
  EXPECT_TRUE(NoChildren()) << "the program, or the process that started it, is still our child";

  // Eventually polls because the detached program runs on its own timing.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));
  std::string text = ReadFile(report).value();
  const std::size_t eol = text.find('\n');
  ASSERT_NE(eol, std::string::npos) << text;
  EXPECT_NE(std::stol(text.substr(0, eol)), static_cast<long>(::getsid(0))) << "still in our session";
  // Only 0, 1 and 2 are open in the program; leaky is absent even though it lacked close-on-exec.
  EXPECT_EQ(text.substr(eol + 1), "0\n1\n2\n");
}

TEST(ProcessTest, DetachedStartErrors) {
  ProcessSpec missing;
  missing.Path = "/nonexistent/program";
  ProcessSpec piped;
  piped.Path = "/bin/true";
  piped.Stdout = Stream::Pipe;
  const struct {
    ProcessSpec launch;
    std::string want;
  } cases[] = {
      {missing, "fork/exec /nonexistent/program: no such file or directory"},
      {piped, "process: a detached program cannot have pipes"},
  };
  // Both errors come back from StartDetached directly, and neither case leaves a child behind.
  for (const auto& c : cases) {
    auto err = StartDetached(c.launch);
    ASSERT_TRUE(err.has_value()) << c.want;
    EXPECT_EQ(err->Message(), c.want);
    EXPECT_TRUE(NoChildren()) << c.want;
  }
}

}  // namespace
