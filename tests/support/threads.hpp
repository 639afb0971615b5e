#pragma once
// The threads of this process, to catch a task left running or a thread started
// where a kept one should have been used.

#include <dirent.h>

#include <set>
#include <string>

namespace orvane::testing {

// The kernel's ids of this process's threads now.
inline std::set<std::string> ThreadsOfThisProcess() {
  std::set<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    ::closedir(d);
  }
  return ids;
}

}  // namespace orvane::testing
