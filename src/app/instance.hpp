#pragma once
// One running instance per data directory: an exclusive flock on "orvane.lock" beside
// the score history, held for the life of the process. Two instances on the same
// files would each rewrite the history from their own memory and double every alert.

#include <string>

#include <tl/expected.hpp>

namespace orvane::app {

// Holds the lock until destroyed (the descriptor is close-on-exec, so commands and
// children never hold it).
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_ = -1;
};

// Why the lock was not taken.
struct LockFailure {
  // Another process holds it: the run must end.
  bool busy = false;
  // The holder's pid as it wrote it; 0 when the file does not tell.
  long pid = 0;
  // The error line's text (without tag): who holds it, or what failed. Empty when
  // `dir` cannot be made: nothing can be written there, and the history says so.
  std::string message;
};

// Takes the lock on `dir`/orvane.lock, making `dir` (0755) when missing, and writes
// this process's pid into the file. Never blocks. When another process holds the
// lock nothing is written.
tl::expected<InstanceLock, LockFailure> LockInstance(const std::string& dir);

}  // namespace orvane::app
