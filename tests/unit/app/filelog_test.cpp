#include "app/filelog.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/skip.hpp"

namespace fs = std::filesystem;

namespace orvane::app {
namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string contents(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The names this second and the next few would give a log file.
  static std::vector<std::string> comingNames() {
    std::vector<std::string> out;
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < 4; ++i) {
      const std::time_t t = now + i;
      std::tm local{};
      localtime_r(&t, &local);
      out.push_back(logFileName(local));
    }
    return out;
  }

  std::string dir;
};

// Lines go on in a new file before one would pass the limit; only the newest files
// stay, and together they hold the latest lines in order.
TEST_F(LogFileTest, FilesAreBegunAnewAtTheLimitAndOnlyTheNewestAreKept) {
  auto log = LogFile::Open(dir, 1000, 3);
  ASSERT_TRUE(log.has_value()) << log.error();
  std::vector<std::string> written;
  for (int i = 0; i < 200; ++i) {
    written.push_back("2025/01/31 14:05:09 line " + std::to_string(100 + i) + "\n");
    (*log)->Write(written.back());
  }
  const std::vector<std::string> files = names();
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  std::string all;
  for (const auto& name : files) {
    const std::string text = contents(dir + "/" + name);
    EXPECT_LE(text.size(), 1000u) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    all += text;
  }
  EXPECT_EQ((*log)->Path(), dir + "/" + files.back()) << "the newest is the one written";
  // Each begun file says where it came from; the rest is the newest lines in order.
  std::string lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[log] logging to file: ") != std::string::npos) {
      EXPECT_NE(line.find(" (continued from " + dir + "/orvane_"), std::string::npos) << line;
      continue;
    }
    lines += line + "\n";
  }
  std::string newest;
  for (auto it = written.end() - static_cast<long>(std::count(lines.begin(), lines.end(), '\n'));
       it != written.end(); ++it) {
    newest += *it;
  }
  EXPECT_EQ(lines, newest);
  EXPECT_GE(std::count(lines.begin(), lines.end(), '\n'), 50);
}

// At start the oldest files of this program beyond the limit go; nothing else in the
// directory is touched, and a full file of this second is not written on.
TEST_F(LogFileTest, AtStartOnlyTheNewestOwnFilesStay) {
  std::vector<std::string> old;
  for (int day = 10; day < 22; ++day) old.push_back("orvane_2024-03-" + std::to_string(day) + "_08-00-00.log");
  old.push_back("orvane_2024-03-21_08-00-00_2.log");  // begun in the same second as the one before
  for (const auto& name : old) std::ofstream(dir + "/" + name) << "old\n";
  const std::vector<std::string> others = {"notes.txt", "orvane_yesterday.log", "orvane_2024-03-01_08-00-00.log.gz"};
  for (const auto& name : others) std::ofstream(dir + "/" + name) << "x\n";
  fs::create_directory(dir + "/orvane_2024-01-01_00-00-00.log");

  // This second's file (and the next few, should the second turn) already full.
  const std::vector<std::string> coming = comingNames();
  for (const auto& name : coming) {
    std::ofstream(dir + "/" + name) << std::string(100, 'x') << "\n";
  }

  auto log = LogFile::Open(dir, 100, 4);
  ASSERT_TRUE(log.has_value()) << log.error();
  const std::string current = fs::path((*log)->Path()).filename();
  EXPECT_EQ(current.find("_2.log"), current.size() - 6) << current << ": a full file is not written on";

  std::vector<std::string> want = others;
  want.push_back("orvane_2024-01-01_00-00-00.log");
  want.push_back(current);
  // The newest three of the others (the coming names sort after every old one).
  std::vector<std::string> ours = old;
  ours.insert(ours.end(), coming.begin(), coming.end());
  std::sort(ours.begin(), ours.end());
  ours.erase(std::remove(ours.begin(), ours.end(), current), ours.end());
  want.insert(want.end(), ours.end() - 3, ours.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
}

// A directory or a file that another user could use against the writer is not used,
// and the reason says which and why.
TEST_F(LogFileTest, LinksForeignAndOpenPlacesAreRefused) {
  const std::vector<std::string> coming = comingNames();
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "victim\n";
  const std::string logs = dir + "/logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);

  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string dirUsed;
    std::string want;  // a part of the error
  } cases[] = {
      {"a link at the file's name", [&] { for (const auto& n : coming) fs::create_symlink(victim, logs + "/" + n); },
       logs, "it is a symbolic link, which is not followed"},
      {"a FIFO at the file's name", [&] { for (const auto& n : coming) ::mkfifo((logs + "/" + n).c_str(), 0600); },
       logs, "not a regular file (named pipe)"},
      {"a directory others can write", [&] { ::chmod(logs.c_str(), 0777); }, logs,
       "not using log directory " + logs + ": other users can write to it (mode 0777)"},
      {"a link as the directory", [&] { fs::create_symlink(dir + "/elsewhere", dir + "/link"); fs::create_directory(dir + "/elsewhere"); },
       dir + "/link", "not using log directory " + dir + "/link: it is a symbolic link"},
  };
  for (auto& c : cases) {
    fs::remove_all(logs);
    ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
    c.plant();
    auto log = LogFile::Open(c.dirUsed);
    ASSERT_FALSE(log.has_value()) << c.what;
    EXPECT_NE(log.error().find(c.want), std::string::npos) << c.what << ": " << log.error();
  }
  EXPECT_EQ(contents(victim), "victim\n");

  if (::geteuid() != 0) ORVANE_SKIP() << "needs root to give files to another user";
  fs::remove_all(logs);
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  for (const auto& n : coming) {
    std::ofstream(logs + "/" + n) << "theirs\n";
    ASSERT_EQ(::chown((logs + "/" + n).c_str(), 65534, 65534), 0);
  }
  auto log = LogFile::Open(logs);
  ASSERT_FALSE(log.has_value());
  EXPECT_NE(log.error().find("it belongs to uid 65534, not to this user (uid 0)"), std::string::npos) << log.error();
  ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
  log = LogFile::Open(logs);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error(), "not using log directory " + logs + ": it belongs to uid 65534, not to this user (uid 0)");
}

}  // namespace
}  // namespace orvane::app
