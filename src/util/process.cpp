#include "util/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/context.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/waker.hpp"

extern char** environ;

namespace orvane::util {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors the parent opened for one start; whatever is still held at the end of
// Start is closed.
struct StartFds {
  int devNull = -1;
  int outRead = -1, outWrite = -1;
  int errRead = -1, errWrite = -1;
  int statusRead = -1, statusWrite = -1;
  ~StartFds() {
    for (int* fd : {&devNull, &outRead, &outWrite, &errRead, &errWrite, &statusRead, &statusWrite}) closeFd(*fd);
  }
};

// Runs in the child between fork and exec: only async-signal-safe calls. On failure
// the errno goes up the status pipe and the child ends.
[[noreturn]] void childExec(const char* path, char* const* argv, char* const* envp,
                            const std::vector<std::pair<int, int>>& mappings, int* highFds,
                            const ProcessSpec& launch, int statusFd) {
  auto fail = [statusFd](int err) {
    while (::write(statusFd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };

  // The child starts from a clean signal state: nothing blocked, and SIGPIPE back to
  // its default even though this process ignores it.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  if (launch.Uid || launch.Gid) {
    if (::setgroups(0, nullptr) != 0) fail(errno);
    if (launch.Gid && ::setgid(*launch.Gid) != 0) fail(errno);
    if (launch.Uid && ::setuid(*launch.Uid) != 0) fail(errno);
  }

  // Move every source out of the way first, so that a source sitting on another
  // mapping's target number is not overwritten before it is copied.
  int minHigh = 3;
  for (const auto& [src, dst] : mappings) minHigh = std::max(minHigh, dst + 1);
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    highFds[i] = ::fcntl(mappings[i].first, F_DUPFD_CLOEXEC, minHigh);
    if (highFds[i] < 0) fail(errno);
  }
  // Nothing of ours beyond the standard streams and the chosen descriptors reaches
  // the program (listening sockets, log files, pipes of other children).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    if (::dup2(highFds[i], mappings[i].second) < 0) fail(errno);
  }

  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::string SignalText(int sig) {
  if (sig > 0 && sig < 32) {
    if (const char* d = ::sigdescr_np(sig)) {
      return LowerFirstLetter(d);
    }
  }
  return "signal " + std::to_string(sig);
}

tl::expected<std::unique_ptr<Process>, Error> Process::Start(const ProcessSpec& launch) {
  auto startError = [&launch](int err) { return tl::unexpected(PathError("fork/exec", launch.Path, err)); };
  if (launch.Stdin == Stream::Pipe) return tl::unexpected(Error("process: a pipe for standard input is not supported"));

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> args = launch.Args;
  if (args.empty()) args.push_back(launch.Path);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (launch.Env) {
    envCopy = *launch.Env;
    envp.reserve(envCopy.size() + 1);
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  StartFds fds;
  if (launch.Stdin == Stream::Null || launch.Stdout == Stream::Null || launch.Stderr == Stream::Null) {
    fds.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fds.devNull < 0) return startError(errno);
  }
  auto makePipe = [](int& r, int& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  };
  if (launch.Stdout == Stream::Pipe && !makePipe(fds.outRead, fds.outWrite)) return startError(errno);
  if (launch.Stderr == Stream::Pipe && !makePipe(fds.errRead, fds.errWrite)) return startError(errno);
  if (!makePipe(fds.statusRead, fds.statusWrite)) return startError(errno);

  std::vector<std::pair<int, int>> mappings;
  auto mapStream = [&](Stream s, int pipeEnd, int target) {
    if (s == Stream::Null) mappings.emplace_back(fds.devNull, target);
    if (s == Stream::Pipe) mappings.emplace_back(pipeEnd, target);
  };
  mapStream(launch.Stdin, -1, 0);
  mapStream(launch.Stdout, fds.outWrite, 1);
  mapStream(launch.Stderr, fds.errWrite, 2);
  for (const auto& m : launch.ExtraFds) mappings.push_back(m);
  std::vector<int> highFds(mappings.size(), -1);

  char* const* env = launch.Env ? envp.data() : environ;
  pid_t pid = ::fork();
  if (pid < 0) return startError(errno);
  if (pid == 0) childExec(launch.Path.c_str(), argv.data(), env, mappings, highFds.data(), launch, fds.statusWrite);

  closeFd(fds.statusWrite);
  closeFd(fds.outWrite);
  closeFd(fds.errWrite);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(fds.statusRead, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return startError(childErr);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  std::swap(p->stdoutFd_, fds.outRead);
  std::swap(p->stderrFd_, fds.errRead);
  return p;
}

bool Process::waitUntilExited(const std::stop_token& stop) const {
  // A pidfd becomes readable when the child exits; without one (an old kernel) the
  // wait below cannot be interrupted.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) return !stop.stop_requested();
  const Waker waker(stop);
  bool exited = false;
  while (!stop.stop_requested()) {
    pollfd pfds[2] = {{pidfd, POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0 && errno != EINTR) break;
    if (pfds[0].revents != 0) {
      exited = true;
      break;
    }
  }
  ::close(pidfd);
  return exited || !stop.stop_requested();
}

Process::~Process() {
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

void Process::ReadOutput(const std::function<void(int stream, std::string_view data)>& sink,
                         std::stop_token stop) {
  const Waker waker(stop);
  char buf[65536];
  while ((stdoutFd_ >= 0 || stderrFd_ >= 0) && !stop.stop_requested()) {
    pollfd pfds[3] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    // poll skips negative descriptors, so a closed stream simply drops out.
    if (::poll(pfds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      int& fd = i == 0 ? stdoutFd_ : stderrFd_;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink(i + 1, std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    }
  }
}

std::optional<Error> Process::Wait(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return Error("process: Wait was already called");
  }
  if (stop.stop_possible() && !waitUntilExited(stop)) return Canceled();
  // Wait for the end without releasing the pid, so that Signal cannot reach a new
  // process that got the same number; release it under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return PathError("wait", std::to_string(pid_), errno);
  }
  int status = 0;
  {
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return PathError("wait", std::to_string(pid_), errno);
    }
    reaped_ = true;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string msg = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return Error(std::move(msg));
  }
  return Error("process: unexpected wait status " + std::to_string(status));
}

bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  return ::kill(pid_, sig) == 0;
}

}  // namespace orvane::util
