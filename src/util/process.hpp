#pragma once
// Starting another program with fork/exec: a chosen argument list, environment,
// standard streams, extra descriptors and user/group ids, then waiting for its end.
// Error texts read like "exit status 3", "signal: killed" and
// "fork/exec /bin/sh: no such file or directory".

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/error.hpp"

namespace orvane::util {

// What a child's standard stream is connected to.
enum class Stream {
  Inherit,  // this process's own descriptor
  Null,     // /dev/null
  Pipe,     // a pipe read by this process (output streams only)
};

struct ProcessSpec {
  // The program to run; used as given (no search through PATH).
  std::string Path;
  // The full argument list, argv[0] included.
  std::vector<std::string> Args;
  // The exact environment ("KEY=value" entries); this process's own when unset.
  std::optional<std::vector<std::string>> Env;
  Stream Stdin = Stream::Null;
  Stream Stdout = Stream::Inherit;
  Stream Stderr = Stream::Inherit;
  // (descriptor here, descriptor number in the child), e.g. {pipeWriteEnd, 3}. All other
  // descriptors above 2 are closed in the child.
  std::vector<std::pair<int, int>> ExtraFds;
  // Run as this user and group, with no supplementary groups (needs privilege).
  std::optional<uid_t> Uid;
  std::optional<gid_t> Gid;
  // Start the program in a session of its own: no controlling terminal, and none of
  // this process's terminal signals.
  bool NewSession = false;
};

class Process {
 public:
  // Starts the program; the error names the program, as "fork/exec PATH: <reason>".
  static tl::expected<std::unique_ptr<Process>, Error> Start(const ProcessSpec& launch);

  ~Process();  // closes the pipes; does not wait (a child never waited for stays a zombie)
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads the Pipe streams until both reach their end, handing each chunk to `sink`
  // with 1 for standard output and 2 for standard error, in the order it arrives.
  // Returns at once when no stream is a pipe, and early once `stop` is requested.
  // Call from one task only.
  void ReadOutput(const std::function<void(int stream, std::string_view data)>& sink, std::stop_token stop = {});

  // Waits for the end: none for exit status 0, else "exit status N" or
  // "signal: <description>" (with " (core dumped)" when it dumped core). Once `stop`
  // is requested it stops waiting and returns Canceled(); the child runs on and
  // Wait may be called again.
  std::optional<Error> Wait(std::stop_token stop = {});

  // Sends `sig` unless the child has already been waited for (safe against pid reuse
  // while another task is in Wait). False when nothing was sent.
  bool Signal(int sig);

 private:
  Process() = default;
  // Blocks until the child has exited (true) or `stop` is requested (false).
  bool waitUntilExited(const std::stop_token& stop) const;

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  // Guards reaped_ (set once the pid is released, so Signal never hits another process).
  std::mutex mu_;
  bool reaped_ = false;
};

// Starts the program and leaves it to itself: it is not our child (an intermediate
// process forks it and exits at once, so it is re-parented and never becomes our
// zombie) and it runs in a session of its own, away from our terminal's signals.
// Returns once the program has been executed; a start error reads as in
// Process::Start. Its output streams cannot be pipes, as nobody would read them.
std::optional<Error> StartDetached(const ProcessSpec& launch);

// "killed", "terminated", "interrupt", ...: the lower-case signal description as
// shown in "signal: ..." texts; "signal N" for signals without one.
std::string SignalText(int sig);

}  // namespace orvane::util
