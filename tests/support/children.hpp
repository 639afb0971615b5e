#pragma once
// Whether this process still has children: a program started detached, or a helper
// process that was ended and reaped, leaves none.

#include <cerrno>

#include <sys/wait.h>

namespace orvane::testing {

// True when this process has no child at all, running or waiting to be reaped.
inline bool NoChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

}  // namespace orvane::testing
