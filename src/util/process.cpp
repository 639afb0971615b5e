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

// Sends `err` up the status pipe and ends the child; async-signal-safe.
[[noreturn]] void reportStartFailure(int statusFd, int err) {
  while (::write(statusFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the child between fork and exec: only async-signal-safe calls. On failure
// the errno goes up the status pipe and the child ends.
[[noreturn]] void childExec(const char* path, char* const* argv, char* const* envp,
                            const std::vector<std::pair<int, int>>& mappings, int* highFds,
                            const ProcessSpec& launch, int statusFd) {
  auto fail = [statusFd](int err) { reportStartFailure(statusFd, err); };

  // The child starts from a clean signal state: nothing blocked, and SIGPIPE back to
  // its default even though this process ignores it.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  if (launch.NewSession && ::setsid() < 0) fail(errno);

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

// The parent's side of a start: /dev/null, the output pipes and the status pipe, as
// `launch` needs them. The errno of a failure, else 0.
int openStartFds(const ProcessSpec& launch, StartFds& fds) {
  if (launch.Stdin == Stream::Null || launch.Stdout == Stream::Null || launch.Stderr == Stream::Null) {
    fds.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fds.devNull < 0) return errno;
  }
  auto makePipe = [](int& r, int& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    r = p[0];
    w = p[1];
    return 0;
  };
  if (launch.Stdout == Stream::Pipe) {
    if (int err = makePipe(fds.outRead, fds.outWrite)) return err;
  }
  if (launch.Stderr == Stream::Pipe) {
    if (int err = makePipe(fds.errRead, fds.errWrite)) return err;
  }
  return makePipe(fds.statusRead, fds.statusWrite);
}

// Everything the child needs, built before the fork: it may not allocate. It points
// into its own strings, so it is neither copied nor moved.
class ChildPlan {
 public:
  ChildPlan(const ProcessSpec& launch, const StartFds& fds) : launch_(launch), args_(launch.Args) {
    if (args_.empty()) args_.push_back(launch.Path);
    argv_.reserve(args_.size() + 1);
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    if (launch.Env) {
      envCopy_ = *launch.Env;
      envp_.reserve(envCopy_.size() + 1);
      for (auto& e : envCopy_) envp_.push_back(e.data());
      envp_.push_back(nullptr);
    }
    auto mapStream = [&](Stream s, int pipeEnd, int target) {
      if (s == Stream::Null) mappings_.emplace_back(fds.devNull, target);
      if (s == Stream::Pipe) mappings_.emplace_back(pipeEnd, target);
    };
    mapStream(launch.Stdin, -1, 0);
    mapStream(launch.Stdout, fds.outWrite, 1);
    mapStream(launch.Stderr, fds.errWrite, 2);
    for (const auto& m : launch.ExtraFds) mappings_.push_back(m);
    highFds_.assign(mappings_.size(), -1);
  }
  ChildPlan(const ChildPlan&) = delete;
  ChildPlan& operator=(const ChildPlan&) = delete;

  // In the child: becomes the program, or reports why not on `statusFd`.
  [[noreturn]] void Exec(int statusFd) {
    char* const* env = launch_.Env ? envp_.data() : environ;
    childExec(launch_.Path.c_str(), argv_.data(), env, mappings_, highFds_.data(), launch_, statusFd);
  }

 private:
  const ProcessSpec& launch_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> envCopy_;
  std::vector<char*> envp_;
  std::vector<std::pair<int, int>> mappings_;
  std::vector<int> highFds_;
};

// Drops the parent's copies of the child's ends, then waits until the program has
// been executed (the close-on-exec status pipe reaches its end) or the child has
// reported a failure. The child's errno, else 0.
int awaitExec(StartFds& fds) {
  closeFd(fds.statusWrite);
  closeFd(fds.outWrite);
  closeFd(fds.errWrite);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(fds.statusRead, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof childErr) ? childErr : 0;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Error startError(const ProcessSpec& launch, int err) { return PathError("fork/exec", launch.Path, err); }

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
  if (launch.Stdin == Stream::Pipe) return tl::unexpected(Error("process: a pipe for standard input is not supported"));

  StartFds fds;
  if (int err = openStartFds(launch, fds)) return tl::unexpected(startError(launch, err));
  ChildPlan plan(launch, fds);
  pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(startError(launch, errno));
  if (pid == 0) plan.Exec(fds.statusWrite);

  if (int childErr = awaitExec(fds)) {
    reap(pid);
    return tl::unexpected(startError(launch, childErr));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  std::swap(p->stdoutFd_, fds.outRead);
  std::swap(p->stderrFd_, fds.errRead);
  return p;
}

std::optional<Error> StartDetached(const ProcessSpec& launch) {
  if (launch.Stdin == Stream::Pipe || launch.Stdout == Stream::Pipe || launch.Stderr == Stream::Pipe) {
    return Error("process: a detached program cannot have pipes");
  }

  StartFds fds;
  if (int err = openStartFds(launch, fds)) return startError(launch, err);
  ChildPlan plan(launch, fds);
  pid_t pid = ::fork();
  if (pid < 0) return startError(launch, errno);
  if (pid == 0) {
    // The intermediate: only async-signal-safe calls (_Fork, unlike fork, runs no
    // handlers). It leaves our session and exits at once, so the program is
    // re-parented and its end is collected by someone else.
    ::setsid();
    pid_t grandchild = ::_Fork();
    if (grandchild == 0) plan.Exec(fds.statusWrite);
    if (grandchild < 0) reportStartFailure(fds.statusWrite, errno);
    ::_exit(0);
  }

  int childErr = awaitExec(fds);
  reap(pid);
  if (childErr != 0) return startError(launch, childErr);
  return std::nullopt;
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
