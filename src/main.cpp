// Entry: options, mode, the instance lock, file logging, then the run itself.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/filelog.hpp"
#include "app/instance.hpp"
#include "app/options.hpp"
#include "app/privsep.hpp"
#include "app/run.hpp"
#include "util/duration.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace {

bool sudoUserSet() {
  const char* v = std::getenv("SUDO_USER");
  return v != nullptr && *v != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;

  // A reader of standard output that goes away (a closed pipe to a supervisor) must
  // not end the daemon; writes then fail and the log file still gets its lines.
  // Started processes get the default action back.
  std::signal(SIGPIPE, SIG_IGN);

  // Help, the version and option errors are answers about the command line, not a
  // start: printed, with no log file made.
  const app::ParsedOptions parsed = app::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.exitStatus) {
    std::FILE* out = parsed.toStream == app::ParsedOptions::Stream::Stdout ? stdout : stderr;
    std::fputs(parsed.message.c_str(), out);
    std::fflush(out);
    return *parsed.exitStatus;
  }
  app::Options opts = parsed.options;

  const bool noDisplay = !opts.Headless && !app::isGUIAvailable();
  const bool rootParent = !opts.Headless && !noDisplay && ::geteuid() == 0 && sudoUserSet();

  // One run per data directory, settled before this start writes anything (its log
  // file included). A root parent keeps no data: its tray child takes the lock.
  std::optional<app::InstanceLock> instance;
  std::optional<std::string> lockProblem;
  if (!rootParent) {
    if (auto dir = util::DataDir()) {
      auto locked = app::LockInstance(*dir);
      if (locked) {
        instance = std::move(*locked);
      } else if (locked.error().busy) {
        util::Logf("[mode] {}", locked.error().message);
        return 1;
      } else if (!locked.error().message.empty()) {
        lockProblem = locked.error().message;
      }
    }
  }

  app::LogFile* logFile = app::setupFileLogging();

  // A tray child opens its pipe to the root parent here, before anything else runs.
  if (app::isChildMode()) app::setupChildIPC();

  if (lockProblem) util::Logf("[mode] cannot take the instance lock, running without it: {}", *lockProblem);

  if (noDisplay) {
    util::Log("[mode] no display detected, switching to headless mode");
    opts.Headless = true;
  }

  int status = 0;
  if (rootParent) {
    // The tray child reads the settings and logs the interval it uses; -interval is
    // handed to it.
    using namespace std::chrono_literals;
    app::logStartLines(opts, opts.IntervalSet && opts.Interval > util::Duration::zero()
                                 ? util::FormatDuration(std::max<util::Duration>(opts.Interval, 5s))
                                 : std::string("as the tray child's settings give it"));
    // Straight to standard output: no timestamp, and not part of the log file.
    std::fputs("[privilege-separation] spawning tray as user, commands stay root\n", stdout);
    std::fflush(stdout);
    app::runAsRootParent(opts);
  } else {
    status = app::runNormal(opts);
  }

  app::closeLogFile(logFile);
  return status;
}
