// The score history file under crashes and a full disk: a writer killed with SIGKILL
// at random moments of its appends and trims, and a small tmpfs that fills up.
#include "history/score.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/skip.hpp"
#include "util/file.hpp"

namespace fs = std::filesystem;
using namespace orvane::history;
using orvane::util::Time;

namespace {

ScoreEntry entry(std::int64_t n) {
  Time t;
  t.sec = 1'700'000'000 + n;
  t.nsec = static_cast<std::int32_t>(n * 7919 % 1'000'000'000);
  t.offset = 3600;
  return ScoreEntry{t, static_cast<double>(n), n % 2 ? "Good" : "Excellent"};
}

std::vector<std::int64_t> loaded(std::size_t cap, const std::string& dir) {
  std::vector<std::int64_t> out;
  for (const auto& e : NewScoreHistory(cap, dir)->GetSince(Time{})) out.push_back(static_cast<std::int64_t>(e.Score));
  return out;
}

// "" when `got` is the consecutive run of entries ending at `last` that a history of
// `cap` holds; otherwise what is wrong.
std::string checkRun(const std::vector<std::int64_t>& got, std::int64_t last, std::size_t cap) {
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(cap), last + 1));
  if (got.size() != want) return "holds " + std::to_string(got.size()) + " entries, not " + std::to_string(want);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != last - static_cast<std::int64_t>(got.size() - 1 - i)) {
      return "entry " + std::to_string(i) + " is " + std::to_string(got[i]);
    }
  }
  return "";
}

class HistoryCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-history-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(HistoryCrashTest, AKilledWriterLosesAtMostTheEntryInFlight) {
  // Cap 20 with a margin of 2: one Add in three rewrites the whole file, so kills land
  // in trims as well as in appends. Each trial's writer starts from what the last
  // one left, torn tail included.
  constexpr std::size_t kCap = 20;
  std::mt19937 rng(12345);
  std::int64_t lastAcked = -1;
  int trialsWithProgress = 0;
  for (int trial = 0; trial < 60; ++trial) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto h = NewScoreHistory(kCap, dir);
      const auto have = h->GetSince(Time{});
      std::int64_t n = have.empty() ? 0 : static_cast<std::int64_t>(have.back().Score) + 1;
      for (;; ++n) {
        h->Add(entry(n));
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
    }
    ::close(fds[1]);
    // Killed at a random moment once the writer is under way.
    std::int64_t n;
    if (::read(fds[0], &n, sizeof n) == sizeof n) lastAcked = n;
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(rng)));
    ::kill(pid, SIGKILL);
    const std::int64_t before = lastAcked;
    while (::read(fds[0], &n, sizeof n) == sizeof n) lastAcked = n;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (lastAcked != before) ++trialsWithProgress;

    const auto got = loaded(kCap, dir);
    if (lastAcked < 0 && got.empty()) continue;
    ASSERT_FALSE(got.empty()) << "trial " << trial << ": acknowledged up to " << lastAcked;
    // The entry in flight at the kill may or may not have reached the file.
    const std::int64_t last = got.back();
    ASSERT_TRUE(last == lastAcked || last == lastAcked + 1) << "trial " << trial << ": newest " << last
                                                            << ", acknowledged up to " << lastAcked;
    ASSERT_EQ(checkRun(got, last, kCap), "") << "trial " << trial;
    ASSERT_FALSE(fs::exists(dir + "/score_history.json.bad")) << "trial " << trial;
    lastAcked = last;
  }
  EXPECT_GT(trialsWithProgress, 30) << "most writers were killed in the middle of their work";
  // Temporaries of rewrites cut short are cleared at the next start.
  NewScoreHistory(kCap, dir);
  for (const auto& f : fs::directory_iterator(dir)) {
    EXPECT_EQ(f.path().filename(), "score_history.json") << "left behind";
  }
}

// Runs `body` in a child with a private mount namespace; "" or what went wrong, or
// nullopt (skip) when no namespace or mount can be made.
std::optional<std::string> inPrivateMounts(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    const std::string result = body();
    if (::write(fds[1], result.data(), result.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t r;
  while ((r = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended with status " + std::to_string(status);
  return out;
}

TEST_F(HistoryCrashTest, AFullDiskLosesNothingAlreadyStored) {
  if (::geteuid() != 0) ORVANE_SKIP() << "needs root for a private mount namespace with a small tmpfs";
  const std::string mnt = dir;
  auto result = inPrivateMounts([&]() -> std::string {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount tmpfs failed";
    const std::string data = mnt + "/data";
    constexpr std::size_t kCap = 40;  // margin 4: trims fail while the disk is full too
    auto h = NewScoreHistory(kCap, data);
    std::int64_t n = 0;
    for (; n < 30; ++n) h->Add(entry(n));
    // Fill every page that is left.
    {
      std::ofstream filler(mnt + "/filler");
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    std::vector<std::int64_t> stored = loaded(kCap, data);
    if (auto err = checkRun(stored, 29, kCap); !err.empty()) return "before the disk filled: " + err;
    for (; n < 200; ++n) {
      h->Add(entry(n));
      // Whatever the file holds stays loadable and keeps every entry it held.
      const auto now = loaded(kCap, data);
      if (now.empty() || now.back() < stored.back()) return "after " + std::to_string(n) + " lost stored entries";
      if (auto err = checkRun(now, now.back(), kCap); !err.empty()) return "while full: " + err;
      stored = now;
    }
    if (fs::exists(data + "/score_history.json.bad")) return "set aside as bad";
    if (h->GetSince(Time{}).size() != kCap) return "memory lost entries";
    // Room again: the next save writes the whole history.
    fs::remove(mnt + "/filler");
    h->Add(entry(n));
    if (auto err = checkRun(loaded(kCap, data), n, kCap); !err.empty()) return "after room came back: " + err;
    return "";
  });
  if (!result) ORVANE_SKIP() << "cannot make a private mount namespace";
  EXPECT_EQ(*result, "");
}

}  // namespace
