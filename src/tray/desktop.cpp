/*
 * Carries out the tray's desktop requests through outside programs and plain files. findInPath
 * picks each program from the absolute $PATH directories, and quietSpec starts it with every
 * standard stream on /dev/null. sendNotification runs notify-send and, through exitsWithin, kills
 * it once it outlasts its limit or a stop is requested. openBrowser starts the first launcher
 * found, detached. The autostart functions write, read or remove one desktop entry, whose Exec
 * value autostartExec quotes.
 */
#include "tray/desktop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "util/file.hpp"
#include "util/process.hpp"
#include "util/waker.hpp"

namespace orvane::tray {

namespace {

constexpr std::string_view kAutostartHead =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Orvane\n"
    "Comment=Lightweight orvane monitor\n";
constexpr std::string_view kAutostartTail =
    "Terminal=false\n"
    "Hidden=false\n";

struct Launcher {
  const char* program;
  const char* firstArg;  // before the URL; nullptr for none
};

// openBrowser tries these in order and starts only the first one found in $PATH, even if starting
// that one then fails.
constexpr Launcher kLaunchers[] = {
    {"xdg-open", nullptr},        {"gio", "open"},
    {"firefox", nullptr},         {"google-chrome", nullptr},
    {"chromium-browser", nullptr},
};

// The path of the executable regular file `name` in the first directory of $PATH that
// holds one; "" when there is none. Relative entries (an empty one means the current
// directory) are skipped: wherever the daemon happens to run is no place to pick up a
// program from.
std::string findInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view dirs(path);
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // With no colon left, the rest is the last entry and the loop ends after it; "a::b" yields an
    // empty entry in the middle, which is skipped below.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = util::JoinPath({dir, name});
    struct stat st {};
    // A directory with that name, or a file this process may not execute, is passed over and the
    // search goes on.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

util::ProcessSpec quietSpec(std::string path, std::vector<std::string> args) {
  util::ProcessSpec launch;
  launch.Path = std::move(path);
  launch.Args = std::move(args);
  launch.Stdin = util::Stream::Null;
  launch.Stdout = util::Stream::Null;
  launch.Stderr = util::Stream::Null;
  return launch;
}

std::string dashboardURL(std::string_view addr) {
  std::string url(addr);
  if (!url.empty() && url.front() == ':') url.insert(0, "localhost");
  if (!url.starts_with("http://") && !url.starts_with("https://")) url.insert(0, "http://");
  return url;
}

// True once `pid` has exited, false when `limit` passed or `stop` was requested first.
// Without a pidfd (an old kernel) it cannot watch the child, and says so at once.
bool exitsWithin(pid_t pid, std::chrono::milliseconds limit, const std::stop_token& stop) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A false here makes the caller kill the child at once, even one that would have finished in
  // time.
  if (pidfd < 0) return false;
  const util::Waker waker(stop);
  const auto until = std::chrono::steady_clock::now() + limit;
  bool exited = false;
  while (!exited && !stop.stop_requested()) {
    // ceil turns 0.3 ms left into 1 ms, so poll is not handed 0 and spun while time still remains.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfds[2] = {{pidfd, POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    const int n = ::poll(pfds, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n < 0 && errno != EINTR) break;
    exited = n > 0 && pfds[0].revents != 0;
  }
  ::close(pidfd);
  return exited;
}

std::string executablePath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // A result that fills the whole buffer may be cut short, since readlink neither reports that nor
  // adds a terminator, so it is refused.
  if (n <= 0 || static_cast<std::size_t>(n) == buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

void sendNotification(std::string_view title, std::string_view body, std::stop_token stop,
                      std::chrono::milliseconds limit) {
  std::string path = findInPath("notify-send");
  if (path.empty() || stop.stop_requested()) return;
  auto proc = util::Process::Start(
      quietSpec(std::move(path), {"notify-send", "-u", "low", std::string(title), std::string(body)}));
  if (!proc) return;
  // Wait reaps the child in both cases, so a killed notifier leaves no zombie.
  if (!exitsWithin((*proc)->Pid(), limit, stop)) (*proc)->Signal(SIGKILL);
  (void)(*proc)->Wait();
}

void openBrowser(std::string_view addr) {
  const std::string url = dashboardURL(addr);
  for (const Launcher& l : kLaunchers) {
    std::string path = findInPath(l.program);
    if (path.empty()) continue;
    std::vector<std::string> args{l.program};
    if (l.firstArg != nullptr) args.emplace_back(l.firstArg);
    args.push_back(url);
    (void)util::StartDetached(quietSpec(std::move(path), std::move(args)));
    return;
  }
}

std::string autostartPath() {
  // A relative XDG_CONFIG_HOME is not a place to write to: fall back to the home directory.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return util::JoinPath({xdg, "autostart", "orvane.desktop"});
  auto home = util::HomeDir();
  if (!home) return {};
  return util::JoinPath({*home, ".config", "autostart", "orvane.desktop"});
}

std::optional<std::string> autostartExec(std::string_view path) {
  std::string exec = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      case '"':
      case '`':
      case '$':
        // For example, "/opt/a$b" is written as "/opt/a\\$b" inside the quotes.
        exec += "\\\\";  // the quoting's backslash, itself escaped for the string value
        exec += c;
        break;
      case '\\':
        exec += "\\\\\\\\";
        break;
      case '%':
        exec += "%%";
        break;
      default:
        exec += c;
    }
  }
  exec += '"';
  return exec;
}

bool isAutostartEnabled() {
  const std::string path = autostartPath();
  if (path.empty()) return false;
  auto content = util::ReadFile(path);
  // A file that cannot be read counts as disabled, and so does any "Hidden=true" anywhere in it,
  // even one added by hand.
  return content && content->find("Hidden=true") == std::string::npos;
}

std::optional<util::Error> enableAutostart() {
  const std::string path = autostartPath();
  if (path.empty()) return util::Error("no home directory for the autostart entry");
  const std::string self = executablePath();
  if (self.empty()) return util::Error("cannot tell where this program lives: readlink /proc/self/exe failed");
  const auto exec = autostartExec(self);
  if (!exec) return util::Error("the program's path cannot go into a desktop entry: " + self);
  if (auto err = util::MakeDirs(util::DirName(path), 0755)) return err;
  const std::string line = "Exec=" + *exec + "\n";
  return util::WriteFileAtomic(path, {kAutostartHead, line, kAutostartTail}, 0644);
}

std::optional<util::Error> disableAutostart() {
  const std::string path = autostartPath();
  // A missing entry already means disabled, so ENOENT counts as success; errno is read straight
  // after unlink, before any other call can change it.
  if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return util::PathError("remove", path, errno);
}

}  // namespace orvane::tray
