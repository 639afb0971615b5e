#pragma once
// How many descriptors this process has open, to catch a leaked socket.

#include <dirent.h>

namespace orvane::testing {

inline int OpenFdCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

}  // namespace orvane::testing
