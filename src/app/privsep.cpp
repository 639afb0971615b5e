#include "app/privsep.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "privsep/command_gate.hpp"
#include "privsep/protocol.hpp"
#include "util/duration.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/worker_pool.hpp"

namespace orvane::app {

namespace {

// The child's end of the pipe to its root parent; -1 when there is none.
int ipcWriter = -1;

// One runner per label: the gate lets at most one command per label run or wait.
constexpr std::size_t kRootCommandRunners = 2;
constexpr std::size_t kRootCommandsWaiting = 2;

// As for a command run directly: a label's command starts at most once a minute.
constexpr auto kRootCommandCooldown = std::chrono::seconds(60);

// Start-up errors end the process after their line, which the log file also gets.
[[noreturn]] void fatal(std::string_view line) {
  util::Log(line);
  std::exit(1);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A user or group id written in decimal, nothing else: no sign, no blanks, and not
// the "no id" value -1 that the system calls reserve.
std::optional<unsigned> decimalId(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v >= 0xFFFFFFFFull) return std::nullopt;
  return static_cast<unsigned>(v);
}

// The home directory of the account with user id `uid`.
tl::expected<std::string, std::string> lookupHome(unsigned uid) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < 1024 * 1024) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return tl::unexpected(util::ErrnoText(err));
    if (found == nullptr) return tl::unexpected(fmt::format("user: unknown userid {}", uid));
    return std::string(entry.pw_dir != nullptr ? entry.pw_dir : "");
  }
}

tl::expected<std::string, std::string> ownExecutable() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return tl::unexpected(util::PathError("readlink", "/proc/self/exe", errno).Message());
  if (static_cast<std::size_t>(n) == buf.size()) return tl::unexpected(std::string("readlink /proc/self/exe: path too long"));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// One command of the parent's own, as root, with the parent's streams and environment.
void runRootCommand(const std::string& label, const std::string& command) {
  util::Logf("[root:cmd] running {}: {}", util::Quote(label), command);
  const auto start = std::chrono::steady_clock::now();
  util::ProcessSpec launch;
  launch.Path = "/bin/sh";
  launch.Args = {"/bin/sh", "-c", command};
  launch.Stdin = util::Stream::Null;
  std::optional<util::Error> err;
  if (auto p = util::Process::Start(launch)) {
    err = (*p)->Wait();
  } else {
    err = p.error();
  }
  const auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (err) {
    util::Logf("[root:cmd] {} failed after {}: {}", util::Quote(label), util::FormatDuration(elapsed), err->Message());
  } else {
    util::Logf("[root:cmd] {} succeeded in {}", util::Quote(label), util::FormatDuration(elapsed));
  }
}

// Set by the child watcher once the child has ended.
struct ChildEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
};

}  // namespace

void runAsRootParent(const Options& opts) {
  const std::string sudoUser = env("SUDO_USER");
  const std::string sudoUID = env("SUDO_UID");
  const std::string sudoGID = env("SUDO_GID");
  if (sudoUser.empty() || sudoUID.empty() || sudoGID.empty()) fatal("[root] missing SUDO_USER/SUDO_UID/SUDO_GID");
  // Read as 0 (the root group), a malformed group id would hand the child root's group.
  const std::optional<unsigned> gid = decimalId(sudoGID);
  if (!gid) fatal(fmt::format("[root] SUDO_GID {} is not a decimal group id", util::Quote(sudoGID)));
  // Looked up by number only: a name in SUDO_UID is an unknown user id.
  const std::optional<unsigned> uid = decimalId(sudoUID);
  const auto home = uid ? lookupHome(*uid) : tl::unexpected("user: unknown userid " + sudoUID);
  if (!home) fatal(fmt::format("[root] cannot lookup user {}: {}", sudoUID, home.error()));

  // The child hands the texts back in its requests: one that cannot come back byte for
  // byte would never match, and its hook would silently never run.
  for (const auto& [label, cmd] : {std::pair{"on-poor", &opts.OnPoor}, std::pair{"on-recover", &opts.OnRecover}}) {
    const std::string why = privsep::WhyNotCarried(label, *cmd);
    if (!why.empty()) {
      fatal(fmt::format("[root] the -{} command cannot be handed to the tray child unchanged: {}", label, why));
    }
  }

  const std::string display = env("DISPLAY");
  const std::string wayland = env("WAYLAND_DISPLAY");
  if (display.empty() && wayland.empty()) {
    fatal("[root] no DISPLAY or WAYLAND_DISPLAY. Use: sudo -E ./orvane ... or add -no-gui");
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fatal("[root] pipe failed: " + util::ErrnoText(errno));
  const int readFd = ends[0];
  const int writeFd = ends[1];

  const auto exe = ownExecutable();
  if (!exe) fatal("[root] failed to start child: " + exe.error());

  util::ProcessSpec launch;
  launch.Path = *exe;
  // The five targets follow the other settings, so the child measures what this
  // process was asked to measure. -interval only when it was given: otherwise the
  // user's settings file keeps its own period.
  launch.Args = {*exe, "-addr", opts.APIAddr};
  if (opts.IntervalSet) launch.Args.insert(launch.Args.end(), {"-interval", util::FormatDuration(opts.Interval)});
  launch.Args.insert(launch.Args.end(), {"-on-poor", opts.OnPoor,
                                         "-on-recover", opts.OnRecover,
                                         "-ping-target", opts.PingTarget,
                                         "-dns-server", opts.DNSServer,
                                         "-dns-domain", opts.DNSDomain,
                                         "-probe-url", opts.ProbeURL,
                                         "-gateway", opts.Gateway});
  if (opts.AllowRemoteControl) launch.Args.insert(launch.Args.begin() + 1, "-allow-remote-control");
  launch.Stdin = util::Stream::Null;
  launch.Stdout = util::Stream::Inherit;
  launch.Stderr = util::Stream::Inherit;
  launch.Uid = *uid;
  launch.Gid = *gid;
  launch.ExtraFds = {{writeFd, 3}};
  // Away from root's terminal: the child could otherwise read it, write to it and push
  // input into root's shell. Ctrl-C reaches it through the signal task below.
  launch.NewSession = true;
  launch.Env = std::vector<std::string>{
      "HOME=" + *home,
      "USER=" + sudoUser,
      "PATH=" + env("PATH"),
      "DISPLAY=" + display,
      "WAYLAND_DISPLAY=" + wayland,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + sudoUID + "/bus",
      "XDG_RUNTIME_DIR=/run/user/" + sudoUID,
      "_ORVANE_CHILD=1",
      "_ORVANE_PIPE_W=3",
  };

  // Blocked before any task starts, so every task inherits the block and only the
  // signal task takes them; the child starts with nothing blocked. SIGHUP is the
  // service's reload: the settings are the child's, so it is passed on to the child.
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  sigaddset(&shutdownSignals, SIGINT);
  sigaddset(&shutdownSignals, SIGTERM);
  sigaddset(&shutdownSignals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);

  util::Logf("[root] spawning tray child as {} (uid={})", sudoUser, *uid);

  auto started = util::Process::Start(launch);
  if (!started) fatal("[root] failed to start child: " + started.error().Message());
  const std::shared_ptr<util::Process> child = std::move(*started);
  ::close(writeFd);

  // The watcher and the signal task last as long as the process: this function's
  // return ends it (main exits), so they are detached rather than joined.
  const auto childEnd = std::make_shared<ChildEnd>();
  try {
    std::thread([child, childEnd] {
      child->Wait();
      util::Log("[root] child exited");
      {
        std::lock_guard lock(childEnd->mu);
        childEnd->exited = true;
      }
      childEnd->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    util::Logf("[root] cannot watch the child: {}", e.what());
  }

  try {
    std::thread([child, shutdownSignals] {
      int sig = 0;
      while (::sigwait(&shutdownSignals, &sig) != 0 || sig == SIGHUP) {
        if (sig == SIGHUP) {
          util::Log("[root] SIGHUP, passed on to the child");
          child->Signal(SIGHUP);
          sig = 0;
        }
      }
      util::Log("[root] shutdown signal, stopping child");
      child->Signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      child->Signal(SIGKILL);
      // Other tasks may still be in the middle of a log line or a command: end at
      // once, without running destructors under them.
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    // Nobody would take the signals: let them end the process as they would anyway.
    ::pthread_sigmask(SIG_UNBLOCK, &shutdownSignals, nullptr);
    util::Logf("[root] cannot start the signal task, a signal ends this process without stopping the child: {}",
               e.what());
  }

  // Never destroyed: when the reading ends, commands still running are left to
  // finish on their own, not waited for. Held by a static pointer, so it stays
  // reachable (not a leak) until the process ends.
  static util::WorkerPool* const runners = new util::WorkerPool(
      "[root:cmd] command runner", kRootCommandRunners, kRootCommandsWaiting, util::WorkerPool::WhenFull::Reject);
  static privsep::CommandGate* const gate = new privsep::CommandGate(kRootCommandCooldown);
  const privsep::ReadEnd end =
      privsep::ServeRequests(readFd, opts.OnPoor, opts.OnRecover, [](const privsep::ipcMessage& m) {
        const privsep::CommandGate::Verdict v = gate->Admit(m.Label, std::chrono::steady_clock::now());
        if (!v.run) {
          if (v.refused > 0) {
            util::Logf("[root:cmd] {} not run: {} ({} refused since the last such line)", util::Quote(m.Label),
                       v.reason, v.refused);
          }
          return;
        }
        if (!runners->Submit([label = m.Label, cmd = m.Cmd] {
              runRootCommand(label, cmd);
              gate->Done(label);
            })) {
          gate->Done(m.Label);
          util::Logf("[root:cmd] {} not run: no runner could take it", util::Quote(m.Label));
        }
      });
  if (end.eof) {
    // The child closes the pipe as it ends: give the watcher a moment to see that,
    // so that its line comes before the process ends.
    std::unique_lock lock(childEnd->mu);
    childEnd->cv.wait_for(lock, std::chrono::seconds(1), [&] { return childEnd->exited; });
    lock.unlock();
    util::Log("[root] child disconnected");
  } else {
    util::Logf("[root] IPC error: {}", end.error);
  }
  ::close(readFd);
}

void setupChildIPC() {
  const std::string text = env("_ORVANE_PIPE_W");
  const std::optional<unsigned> fd = decimalId(text);
  struct stat st{};
  if (!fd || *fd > 1024 * 1024 || ::fstat(static_cast<int>(*fd), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    util::Logf("[child] no pipe to the root process (_ORVANE_PIPE_W={}): commands run in this process",
               util::Quote(text));
    return;
  }
  ipcWriter = static_cast<int>(*fd);
  ::fcntl(ipcWriter, F_SETFD, FD_CLOEXEC);
}

bool hasRootPipe() { return ipcWriter >= 0; }

void sendCmdToRoot(const std::string& label, const std::string& command, commands::CommandHistory* history) {
  if (ipcWriter < 0 || command.empty()) return;
  const std::string line = privsep::EncodeMessage({"exec", label, command});
  const ssize_t n = ::write(ipcWriter, line.data(), line.size());
  if (n < 0) {
    util::Logf("[child] IPC write failed: {}", util::PathError("write", "ipc-write", errno).Message());
    return;
  }
  if (static_cast<std::size_t>(n) != line.size()) {
    // Only a signal can cut a write to a pipe short; the parent then reads a broken
    // value and stops reading, so this request is as good as lost.
    util::Logf("[child] IPC write failed: write ipc-write: short write ({} of {} bytes)", n, line.size());
    return;
  }
  const util::Time started = util::Time::Now();
  const util::Time finished = util::Time::Now();
  util::Logf("[child] sent {} command to root process", util::Quote(label));
  if (history != nullptr) {
    commands::CommandRecord rec;
    rec.Label = label;
    rec.Command = command;
    rec.Output = "(executed as root)";
    rec.Success = true;
    rec.Duration = "--";
    rec.Started = started;
    rec.Finished = finished;
    history->Add(std::move(rec));
  }
}

}  // namespace orvane::app
