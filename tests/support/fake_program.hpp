#pragma once
// Fake programs that stand in for a desktop's own (a browser launcher, a notifier) on
// a test's private PATH, and commands for the program to run: small shell scripts
// that write down how they were started.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvane::testing {

// Writes `path` as a shell script running `body`, executable by everyone; a script
// already there is replaced.
inline void WriteProgram(const std::string& path, std::string_view body) {
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// A shell function for such scripts that waits for an event instead of sleeping:
// `seen TEXT FILE` returns once FILE holds TEXT, and ends the script with status 9
// when it still does not after about ten seconds.
inline constexpr std::string_view kShellSeen =
    "seen() { n=0; until grep -qF -- \"$1\" \"$2\" 2>/dev/null; do n=$((n+1)); [ $n -lt 2000 ] || exit 9; "
    "sleep 0.005; done; }; ";

}  // namespace orvane::testing
