#include "tray/desktop.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/file.hpp"
#include "util/process.hpp"

namespace orvane::tray {

namespace {

constexpr std::string_view kAutostartEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Orvane\n"
    "Comment=Lightweight orvane monitor\n"
    "Exec=orvane\n"
    "Terminal=false\n"
    "Hidden=false\n";

struct Launcher {
  const char* program;
  const char* firstArg;  // before the URL; nullptr for none
};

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
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = util::JoinPath({dir, name});
    struct stat st {};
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

}  // namespace

void sendNotification(std::string_view title, std::string_view body) {
  std::string path = findInPath("notify-send");
  if (path.empty()) return;
  auto proc = util::Process::Start(
      quietSpec(std::move(path), {"notify-send", "-u", "low", std::string(title), std::string(body)}));
  if (proc) (void)(*proc)->Wait();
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
  auto home = util::HomeDir();
  if (!home) return {};
  return util::JoinPath({*home, ".config", "autostart", "orvane.desktop"});
}

bool isAutostartEnabled() {
  const std::string path = autostartPath();
  if (path.empty()) return false;
  auto content = util::ReadFile(path);
  return content && content->find("Hidden=true") == std::string::npos;
}

void enableAutostart() {
  const std::string path = autostartPath();
  if (path.empty()) return;
  if (util::MakeDirs(util::DirName(path), 0755)) return;
  (void)util::WriteFileAtomic(path, kAutostartEntry, 0644);
}

void disableAutostart() {
  const std::string path = autostartPath();
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace orvane::tray
