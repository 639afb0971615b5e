#pragma once
// How many descriptors this process has open, to catch a leaked socket.

#include <dirent.h>

#include <chrono>

#include "support/wait.hpp"

namespace orvane::testing {

inline int OpenFdCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// True once at most `n` descriptors are open; false if that has not happened after
// `bound` (in-process peers close their ends of a connection a little later).
inline bool OpenFdsSettleAtMost(int n, std::chrono::milliseconds bound = std::chrono::seconds(3)) {
  return Eventually([n] { return OpenFdCount() <= n; }, bound);
}

}  // namespace orvane::testing
