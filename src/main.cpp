// Entry: file logging, options, run mode, then the run itself.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/filelog.hpp"
#include "app/options.hpp"
#include "app/privsep.hpp"
#include "app/run.hpp"
#include "orvane/version.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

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

  const app::ParsedOptions parsed = app::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  // A version request is a question about the file, not a start: no log file for it.
  if (parsed.exitStatus && parsed.toStream == app::ParsedOptions::Stream::Stdout) {
    std::fputs(parsed.message.c_str(), stdout);
    return *parsed.exitStatus;
  }

  std::FILE* logFile = app::setupFileLogging();

  // A tray child opens its pipe to the root parent here, before anything else runs.
  if (app::isChildMode()) app::setupChildIPC();

  if (parsed.exitStatus) {
    std::fputs(parsed.message.c_str(), stderr);
    app::closeLogFile(logFile);
    return *parsed.exitStatus;
  }
  app::Options opts = parsed.options;

  if (!opts.Headless && !app::isGUIAvailable()) {
    util::Log("[mode] no display detected, switching to headless mode");
    opts.Headless = true;
  }

  util::Log("Starting Orvane...");
  util::Logf("Version: {}", build::kFullVersion);
  util::Logf("Ping target: {}", opts.PingTarget);
  util::Logf("DNS target: {} via {}", opts.DNSDomain, opts.DNSServer);
  util::Logf("HTTP target: {}", opts.ProbeURL);
  util::Logf("Check interval: {}", util::FormatDuration(opts.Interval));
  util::Logf("API address: {}", opts.APIAddr);
  if (!opts.OnPoor.empty()) util::Logf("On poor: {}", opts.OnPoor);
  if (!opts.OnRecover.empty()) util::Logf("On recover: {}", opts.OnRecover);

  if (!opts.Headless && ::geteuid() == 0 && sudoUserSet()) {
    // Straight to standard output: no timestamp, and not part of the log file.
    std::fputs("[privilege-separation] spawning tray as user, commands stay root\n", stdout);
    std::fflush(stdout);
    app::runAsRootParent(opts);
  } else {
    app::runNormal(opts);
  }

  app::closeLogFile(logFile);
  return 0;
}
