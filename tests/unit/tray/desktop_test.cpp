#include "tray/desktop.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/fake_program.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"
#include "util/file.hpp"

namespace fs = std::filesystem;
using namespace orvane::tray;

namespace {

// What a fake program recorded about one start of it.
struct Start {
  std::vector<std::string> args;   // without argv[0]
  std::map<int, std::string> fds;  // descriptor -> target, the script's own left out
  std::string stdoutTarget;        // before the script pointed its output at the log
};

// The entry as enabling writes it: it runs this very executable by its absolute path.
std::string entry() {
  std::string self(PATH_MAX, '\0');
  self.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::readlink("/proc/self/exe", self.data(), self.size()))));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvane\n"
         "Comment=Lightweight orvane monitor\n"
         "Exec=\"" + self + "\"\n"
         "Terminal=false\n"
         "Hidden=false\n";
}

using orvane::testing::Eventually;
using orvane::testing::NoChildren;
using orvane::testing::WriteProgram;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A private HOME and PATH (one directory of fake programs, initially empty) for each
// test, restored afterwards.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmpl, real), nullptr);
    dir = real;
    bin = dir + "/bin";
    logs = dir + "/logs";
    home = dir + "/home";
    for (const auto& d : {bin, logs, home}) fs::create_directories(d);
    env.Set("HOME", home);
    env.Set("PATH", bin);
    env.Unset("XDG_CONFIG_HOME");
    oldUmask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask);
    fs::remove_all(dir);
  }

  // A script `name` in `where` that records its arguments, its open descriptors and
  // where its standard output went, under logs/`logAs` (with tools from the system's
  // directories, as the test's PATH holds only fakes). The record is renamed into
  // place once complete, so that its presence means it can be read.
  void fakeProgram(const std::string& where, const std::string& name, const std::string& logAs) const {
    const std::string log = logs + "/" + logAs;
    WriteProgram(where + "/" + name, "PATH=/usr/bin:/bin\n"
                                     "out=$(readlink /proc/$$/fd/1)\n"
                                     "exec >'" + log + ".args.part'\n"
                                     "printf '%s\\0' \"$@\"\n"
                                     "exec >'" + log + ".fds.part'\n"
                                     "echo \"$out\"\n"
                                     "ls -l /proc/$$/fd\n"
                                     "exec >/dev/null\n"
                                     "mv '" + log + ".args.part' '" + log + ".args'\n"
                                     "mv '" + log + ".fds.part' '" + log + ".fds'\n");
  }
  void fakeProgram(const std::string& name) const { fakeProgram(bin, name, name); }

  // The start recorded as `logAs`, if there is one now.
  std::optional<Start> recorded(const std::string& logAs) const {
    const std::string log = logs + "/" + logAs;
    if (!fs::exists(log + ".fds")) return std::nullopt;
    Start s;
    std::string args = orvane::util::ReadFile(log + ".args").value();
    for (std::size_t i = 0, j; (j = args.find('\0', i)) != std::string::npos; i = j + 1) {
      s.args.push_back(args.substr(i, j - i));
    }
    std::istringstream fds(orvane::util::ReadFile(log + ".fds").value());
    std::getline(fds, s.stdoutTarget);
    // "lr-x------ 1 user group 64 Jan  1 00:00 10 -> /path"; the shell's descriptor
    // for reading the script itself is no descriptor of ours.
    for (std::string line; std::getline(fds, line);) {
      const std::size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      const std::size_t space = line.rfind(' ', arrow - 1);
      std::string target = line.substr(arrow + 4);
      if (target.starts_with(bin + "/")) continue;
      s.fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = std::move(target);
    }
    return s;
  }

  // The start recorded as `logAs`, once there is one; none after a bound.
  std::optional<Start> awaitStart(const std::string& logAs) const {
    std::optional<Start> s;
    Eventually([&] { return (s = recorded(logAs)).has_value(); });
    return s;
  }

  // The names under which starts have been recorded so far.
  std::set<std::string> recordedNames() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(logs)) {
      const std::string f = e.path().filename();
      if (f.ends_with(".fds")) names.insert(f.substr(0, f.size() - 4));
    }
    return names;
  }

  void emptyDir(const std::string& d) const {
    fs::remove_all(d);
    fs::create_directories(d);
  }

  std::string dir, bin, logs, home;
  orvane::testing::ScopedEnv env;
  mode_t oldUmask = 0;
};

using Args = std::vector<std::string>;

TEST_F(DesktopTest, BrowserGetsTheDashboardURL) {
  fakeProgram("xdg-open");
  const struct {
    std::string addr, url;
  } cases[] = {
      {":9876", "http://localhost:9876"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"[::1]:9876", "http://[::1]:9876"},
      {"myhost:9876", "http://myhost:9876"},
      {"https://x", "https://x"},
      {"http://x", "http://x"},
      {"https://host:8443/path?q=1", "https://host:8443/path?q=1"},
      {"", "http://"},
  };
  for (const auto& c : cases) {
    emptyDir(logs);
    openBrowser(c.addr);
    auto s = awaitStart("xdg-open");
    ASSERT_TRUE(s.has_value()) << c.addr;
    EXPECT_EQ(s->args, Args{c.url}) << c.addr;
  }
}

TEST_F(DesktopTest, FirstLauncherFoundIsStarted) {
  const std::string url = "http://localhost:9876";
  const struct {
    std::vector<std::string> present;
    std::string started;
    Args args;
  } cases[] = {
      {{"chromium-browser", "google-chrome", "firefox", "gio", "xdg-open"}, "xdg-open", {url}},
      {{"chromium-browser", "google-chrome", "firefox", "gio"}, "gio", {"open", url}},
      {{"chromium-browser", "google-chrome", "firefox"}, "firefox", {url}},
      {{"chromium-browser", "google-chrome"}, "google-chrome", {url}},
      {{"chromium-browser"}, "chromium-browser", {url}},
      {{"chromium-browser", "xdg-open"}, "xdg-open", {url}},
  };
  for (const auto& c : cases) {
    emptyDir(bin);
    emptyDir(logs);
    for (const auto& p : c.present) fakeProgram(p);
    openBrowser(":9876");
    EXPECT_TRUE(NoChildren()) << c.started << " is our child or zombie";
    auto s = awaitStart(c.started);
    ASSERT_TRUE(s.has_value()) << c.started;
    EXPECT_EQ(s->args, c.args) << c.started;
    EXPECT_EQ(recordedNames(), std::set<std::string>{c.started});
  }
}

TEST_F(DesktopTest, LauncherLookupInPath) {
  const std::string other = dir + "/other";
  fs::create_directories(other);

  // Only executable regular files count: a plain file or a directory of that name is
  // passed over for the next launcher.
  fakeProgram("xdg-open");
  fs::permissions(bin + "/xdg-open", fs::perms(0644));
  fakeProgram("gio");
  openBrowser(":1");
  EXPECT_TRUE(awaitStart("gio").has_value());

  emptyDir(bin);
  emptyDir(logs);
  fs::create_directories(bin + "/xdg-open");
  fakeProgram("firefox");
  openBrowser(":1");
  EXPECT_TRUE(awaitStart("firefox").has_value());

  // The launchers' order comes before the order of the directories...
  emptyDir(bin);
  emptyDir(logs);
  fakeProgram(bin, "firefox", "firefox");
  fakeProgram(other, "xdg-open", "xdg-open");
  ::setenv("PATH", (bin + ":" + other).c_str(), 1);
  openBrowser(":1");
  EXPECT_TRUE(awaitStart("xdg-open").has_value());

  // ...and of one program, the first directory's copy wins.
  emptyDir(logs);
  fakeProgram(bin, "xdg-open", "first-xdg-open");
  ::setenv("PATH", (other + ":" + bin).c_str(), 1);
  openBrowser(":1");
  EXPECT_TRUE(awaitStart("xdg-open").has_value());
  EXPECT_EQ(recordedNames(), std::set<std::string>{"xdg-open"});

  // Relative entries, the empty one included, are not searched, even where they would
  // find an earlier launcher from the current directory.
  emptyDir(logs);
  emptyDir(other);
  fakeProgram(other, "chromium-browser", "chromium-browser");
  fakeProgram(dir, "gio", "gio-in-cwd");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  ::setenv("PATH", ("bin::./bin:" + other).c_str(), 1);
  openBrowser(":1");
  fs::current_path(cwd);
  EXPECT_TRUE(awaitStart("chromium-browser").has_value());
  EXPECT_EQ(recordedNames(), std::set<std::string>{"chromium-browser"});
}

TEST_F(DesktopTest, NoLauncherStartsNothing) {
  fakeProgram("unrelated");
  for (const std::optional<std::string>& path : {std::optional(bin), std::optional<std::string>(""),
                                                 std::optional<std::string>()}) {
    if (path) ::setenv("PATH", path->c_str(), 1);
    else ::unsetenv("PATH");
    openBrowser(":9876");
    EXPECT_TRUE(NoChildren()) << path.value_or("(unset)");
  }
  EXPECT_TRUE(recordedNames().empty());
}

// Nothing of ours (a descriptor opened without close-on-exec, a pipe) reaches a
// browser or a notifier: they see only their standard streams.
TEST_F(DesktopTest, StartedProgramsInheritOnlyTheirStandardStreams) {
  int leaky = ::open("/dev/null", O_RDONLY);
  int pipeFds[2];
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::pipe(pipeFds), 0);

  fakeProgram("xdg-open");
  fakeProgram("notify-send");
  openBrowser(":9876");
  sendNotification("title", "body");
  ::close(leaky);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  for (const char* name : {"xdg-open", "notify-send"}) {
    auto s = awaitStart(name);
    ASSERT_TRUE(s.has_value()) << name;
    std::set<int> open;
    for (const auto& [fd, target] : s->fds) open.insert(fd);
    EXPECT_EQ(open, (std::set<int>{0, 1, 2})) << name;
  }
}

TEST_F(DesktopTest, NotificationArgumentsAndStreams) {
  fakeProgram("notify-send");
  const struct {
    std::string title, body;
  } cases[] = {
      {"Connection quality: Poor", "Score 42 (was 80)"},
      {"-x", ""},
      {"quotes \" ' and $(touch pwned) `id`", "two\nlines; ünïcode"},
  };
  for (const auto& c : cases) {
    emptyDir(logs);
    sendNotification(c.title, c.body);
    // It was waited for: its record is complete and nothing of it is left to reap.
    EXPECT_TRUE(NoChildren()) << c.title;
    auto s = recorded("notify-send");
    ASSERT_TRUE(s.has_value()) << c.title;
    EXPECT_EQ(s->args, (Args{"-u", "low", c.title, c.body}));
    EXPECT_EQ(s->fds[0], "/dev/null");
    EXPECT_EQ(s->stdoutTarget, "/dev/null");
    EXPECT_EQ(s->fds[2], "/dev/null");
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

// A notifier that never ends (its daemon hangs) is killed and reaped once it has run
// for the limit, or at once when the caller stops: the caller is never held for good.
TEST_F(DesktopTest, HungNotifierIsEndedAtTheLimitOrOnStop) {
  const std::string pidFile = logs + "/pid";
  WriteProgram(bin + "/notify-send", "echo $$ >'" + pidFile + ".part'\n"
                                     "/bin/mv '" + pidFile + ".part' '" + pidFile + "'\n"
                                     "exec /bin/sleep 600\n");
  struct Case {
    const char* name;
    bool stop;
  };
  for (const Case c : {Case{"at the limit", false}, Case{"on stop", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(pidFile);
    std::stop_source stop;
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&] {
        // Once the notifier runs, so that it is a running one that the stop ends (or,
        // when it never starts, after a bound, so that the test fails instead of hanging).
        Eventually([&] { return fs::exists(pidFile); });
        stop.request_stop();
      });
    }
    sendNotification("t", "b", stop.get_token(), c.stop ? std::chrono::hours(1) : std::chrono::milliseconds(200));
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(fs::exists(pidFile)) << "the notifier never ran";
    EXPECT_TRUE(NoChildren()) << "the notifier was left running or unreaped";
  }
  // Asked to stop before it starts, no notifier runs at all.
  fs::remove(pidFile);
  std::stop_source stopped;
  stopped.request_stop();
  sendNotification("t", "b", stopped.get_token());
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(DesktopTest, NotificationWithoutNotifierEndsSilently) {
  sendNotification("t", "b");
  // Present but not executable: its start fails, which is ignored as well.
  fakeProgram("notify-send");
  fs::permissions(bin + "/notify-send", fs::perms(0644));
  sendNotification("t", "b");
  EXPECT_TRUE(NoChildren());
  EXPECT_TRUE(recordedNames().empty());
}

TEST_F(DesktopTest, AutostartPathFollowsXdgConfigHomeThenHome) {
  const struct {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/autostart/orvane.desktop"},
      {"/cfg/", std::nullopt, "/cfg/autostart/orvane.desktop"},
      // Unset, empty or relative: the default under the home directory.
      {std::nullopt, "/home/u", "/home/u/.config/autostart/orvane.desktop"},
      {"", "/home/u/", "/home/u/.config/autostart/orvane.desktop"},
      {"cfg", "/home/u", "/home/u/.config/autostart/orvane.desktop"},
      {std::nullopt, "", ""},
      {"relative", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(autostartPath(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(AutostartExec, QuotesThePathAsADesktopEntryNeeds) {
  const struct {
    const char* path;
    std::optional<std::string> exec;
  } cases[] = {
      {"/usr/bin/orvane", R"("/usr/bin/orvane")"},
      {"/home/u/my build/orvane", R"("/home/u/my build/orvane")"},
      // Inside the quotes ", `, $ and \ take a backslash, and the string value's own
      // escaping doubles every backslash; % is the field code's escape.
      {R"(/opt/a"b`c$d/o)", R"("/opt/a\\"b\\`c\\$d/o")"},
      {R"(/opt/back\slash/o)", R"("/opt/back\\\\slash/o")"},
      {"/opt/100%/o", R"("/opt/100%%/o")"},
      {"/opt/it's;here&(x)/o", R"("/opt/it's;here&(x)/o")"},
      {"/opt/ünï/o", R"("/opt/ünï/o")"},
      {"/opt/new\nline/o", std::nullopt},
      {"/opt/tab\tbed/o", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(autostartExec(c.path), c.exec) << c.path;
}

TEST_F(DesktopTest, EnableWritesTheEntryWhole) {
  // With no umask the modes are exactly those asked for.
  ::umask(0);
  const std::string path = home + "/.config/autostart/orvane.desktop";
  EXPECT_FALSE(isAutostartEnabled());
  EXPECT_EQ(enableAutostart(), std::nullopt);
  EXPECT_EQ(orvane::util::ReadFile(path).value(), entry());
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(home + "/.config/autostart"), 0755u);
  EXPECT_EQ(modeOf(home + "/.config"), 0755u);
  EXPECT_TRUE(isAutostartEnabled());

  enableAutostart();
  EXPECT_EQ(orvane::util::ReadFile(path).value(), entry());
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home + "/.config/autostart"), fs::directory_iterator()), 1)
      << "a temporary file was left";
  EXPECT_TRUE(isAutostartEnabled());
}

TEST_F(DesktopTest, HiddenEntryReadsAsOff) {
  const std::string path = home + "/.config/autostart/orvane.desktop";
  fs::create_directories(home + "/.config/autostart");
  const struct {
    std::string content;
    bool enabled;
  } cases[] = {
      {entry(), true},
      {"", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=orvane\nX-Hidden=truely\n", false},
      {"[Desktop Entry]\nhidden=true\nHidden = true\n", true},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(isAutostartEnabled(), c.enabled) << c.content;
  }

  std::ofstream(path, std::ios::trunc) << "[Desktop Entry]\nType=Application\nName=Other\nHidden=true\nExtra=1\n";
  enableAutostart();
  EXPECT_EQ(orvane::util::ReadFile(path).value(), entry());
  EXPECT_TRUE(isAutostartEnabled());
}

TEST_F(DesktopTest, UnreadableEntryReadsAsOff) {
  // A directory where the entry should be cannot be read as one.
  fs::create_directories(home + "/.config/autostart/orvane.desktop");
  EXPECT_FALSE(isAutostartEnabled());
}

TEST_F(DesktopTest, DisableRemovesTheEntry) {
  const std::string autostart = home + "/.config/autostart";
  enableAutostart();
  std::ofstream(autostart + "/other.desktop") << "[Desktop Entry]\n";
  disableAutostart();
  EXPECT_FALSE(fs::exists(autostart + "/orvane.desktop"));
  EXPECT_TRUE(fs::exists(autostart + "/other.desktop"));
  EXPECT_FALSE(isAutostartEnabled());

  // A hidden entry is removed as well, not rewritten.
  std::ofstream(autostart + "/orvane.desktop") << "Hidden=true\n";
  disableAutostart();
  EXPECT_FALSE(fs::exists(autostart + "/orvane.desktop"));

  disableAutostart();
  EXPECT_FALSE(fs::exists(autostart + "/orvane.desktop"));
}

TEST_F(DesktopTest, DisableWithoutEntryCreatesNothing) {
  EXPECT_EQ(disableAutostart(), std::nullopt);
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(DesktopTest, UnwritableAutostartDirectoryIsAnError) {
  // A file where a directory must be created.
  std::ofstream(home + "/.config") << "not a directory\n";
  EXPECT_NE(enableAutostart(), std::nullopt);
  EXPECT_FALSE(isAutostartEnabled());
  EXPECT_EQ(orvane::util::ReadFile(home + "/.config").value(), "not a directory\n");
}

TEST_F(DesktopTest, WithoutHomeNothingIsWritten) {
  // Where a missing home could lead a careless join: the current directory or the root.
  const std::string cwdDir = dir + "/cwd";
  fs::create_directories(cwdDir);
  const fs::path cwd = fs::current_path();
  fs::current_path(cwdDir);
  const bool rootEntryBefore = fs::exists("/.config/autostart/orvane.desktop");
  for (bool unset : {true, false}) {
    if (unset) ::unsetenv("HOME");
    else ::setenv("HOME", "", 1);
    EXPECT_FALSE(isAutostartEnabled());
    enableAutostart();
    EXPECT_FALSE(isAutostartEnabled());
    disableAutostart();
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(cwdDir));
  EXPECT_EQ(fs::exists("/.config/autostart/orvane.desktop"), rootEntryBefore);
}

}  // namespace
