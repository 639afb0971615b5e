#include "app/run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "api/server.hpp"
#include "app/privsep.hpp"
#include "orvane/version.hpp"
#include "checker/dns.hpp"
#include "checker/gateway.hpp"
#include "checker/http.hpp"
#include "checker/ping.hpp"
#include "checker/tcp.hpp"
#include "commands/command_history.hpp"
#include "commands/command_runner.hpp"
#include "config/config.hpp"
#include "history/score.hpp"
#include "outages/outages.hpp"
#include "tray/tray_app.hpp"
#include "quality/aggregator.hpp"
#include "quality/diagnosis.hpp"
#include "quality/scheduler.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/waker.hpp"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;

// SIGINT, SIGTERM and SIGHUP are blocked in every task and taken only by the one task
// that waits for them; the kernel keeps at most one pending instance of each, and
// once shutdown has begun nobody reads them, so a second signal changes nothing.
sigset_t blockRunSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits for one of the blocked signals in `set` and returns it; 0 once `stop` is
// requested first.
int waitForSignal(const sigset_t& set, std::stop_token stop = {}) {
  if (!stop.stop_possible()) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  }
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    util::Logf("[mode] cannot watch for shutdown signals: {}", util::ErrnoText(errno));
    return 0;
  }
  const util::Waker waker(stop);
  int got = 0;
  while (got == 0 && !stop.stop_requested()) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0 && errno != EINTR) break;
    signalfd_siginfo info{};
    if ((pfds[0].revents & POLLIN) != 0 && ::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      got = static_cast<int>(info.ssi_signo);
    }
  }
  ::close(fd);
  return got;
}

// Waits for SIGINT or SIGTERM, calling `onHangup` for each SIGHUP meanwhile; false
// once `stop` is requested first.
bool waitForShutdown(const sigset_t& set, const std::function<void()>& onHangup, std::stop_token stop = {}) {
  for (;;) {
    const int sig = waitForSignal(set, stop);
    if (sig == 0) return false;
    if (sig != SIGHUP) return true;
    onHangup();
  }
}

// True when -interval sets the period (a settings manager is there to take it).
bool intervalOptionApplies(const Options& opts, const config::Manager* cfgMgr) {
  return opts.IntervalSet && opts.Interval > util::Duration::zero() && cfgMgr != nullptr;
}

// -interval, when given, sets the check period for this run: whole seconds, at least
// the 5 s that the settings allow. The settings file keeps its own value until the
// user saves the settings, and the settings endpoint can change the period at run time.
// `quiet` leaves out the line about a value below the minimum (said once, at start).
void applyIntervalOption(const Options& opts, config::Manager* cfgMgr, bool quiet = false) {
  if (!intervalOptionApplies(opts, cfgMgr)) return;
  auto secs = static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(opts.Interval).count()));
  if (secs < 5) {
    if (!quiet) {
      util::Logf("[config] -interval {} is below the 5s minimum, checking every 5s",
                 util::FormatDuration(opts.Interval));
    }
    secs = 5;
  }
  cfgMgr->Override([secs](config::AppConfig& cfg) { cfg.IntervalSeconds = secs; });
}

// The check-interval line's value: the period the cycles will use, and where it comes
// from unless from -interval.
std::string describeInterval(const Options& opts, const config::Manager* cfgMgr) {
  const std::string period = util::FormatDuration(quality::CheckPeriod(cfgMgr));
  if (intervalOptionApplies(opts, cfgMgr)) return period;
  if (cfgMgr != nullptr && cfgMgr->IntervalFromFile()) return period + " (settings file " + cfgMgr->Path() + ")";
  return period + " (default)";
}

// Connections, checks, files and hooks all take descriptors: allow as many as the
// hard limit does (the HTTP server keeps its connections well below that).
void raiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

void logStartLines(const Options& opts, std::string_view interval) {
  util::Log("Starting Orvane...");
  util::Logf("Version: {}", build::kFullVersion);
  util::Logf("Ping target: {}", opts.PingTarget);
  util::Logf("DNS target: {} via {}", opts.DNSDomain, opts.DNSServer);
  util::Logf("HTTP target: {}", opts.ProbeURL);
  util::Logf("Check interval: {}", interval);
  util::Logf("API address: {}", opts.APIAddr);
  if (!opts.OnPoor.empty()) util::Logf("On poor: {}", opts.OnPoor);
  if (!opts.OnRecover.empty()) util::Logf("On recover: {}", opts.OnRecover);
}

// Everything one run builds. Destroyed in the reverse order of construction, after
// the destructor has stopped the work that crosses components from the outside in:
// no request or cycle starts, every report already published reaches its listeners,
// and only then do those listeners' targets go away.
struct Components {
  std::unique_ptr<config::Manager> cfgMgr;
  std::unique_ptr<history::ScoreHistory> scoreHist;
  std::unique_ptr<outages::OutageLog> outages;
  quality::GatewayWatch gatewayWatch;
  std::unique_ptr<checker::PingChecker> ping;
  std::unique_ptr<checker::DNSChecker> dns;
  std::unique_ptr<checker::HTTPChecker> http;
  std::unique_ptr<checker::TCPChecker> tcp;
  std::unique_ptr<checker::GatewayChecker> gateway;
  std::unique_ptr<quality::QualityAggregator> aggregator;
  std::unique_ptr<commands::CommandHistory> cmdHistory;
  std::unique_ptr<commands::CommandRunner> runner;
  std::unique_ptr<quality::Scheduler> scheduler;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<tray::TrayApp> trayApp;

  ~Components() {
    server.reset();
    if (trayApp) trayApp->Stop();  // its check-now action calls the scheduler
    scheduler.reset();
    if (aggregator) aggregator->Stop();
    runner.reset();
    if (cmdHistory) cmdHistory->Stop();
  }
};

// Tray mode: the tray runs on this task until it quits, through its menu or through
// the signal watcher, which stops the HTTP interface gracefully first.
static void runTray(const Options& opts, Components& c, const sigset_t& signals, std::stop_source& rootStop,
                    const std::function<void()>& onHangup) {
  c.trayApp = std::make_unique<tray::TrayApp>(c.aggregator.get(), c.cfgMgr.get(), opts.APIAddr);
  c.trayApp->SetCheckNowFn([scheduler = c.scheduler.get(), token = rootStop.get_token()] {
    scheduler->CheckNow(util::Context::WithToken(token));
  });
  std::jthread watcher;
  try {
    watcher = std::jthread([&](std::stop_token stop) {
      if (!waitForShutdown(signals, onHangup, stop)) return;
      util::Log("Received shutdown signal");
      // The tray first: no alert goes out once shutdown has begun.
      c.trayApp->Quit();
      c.server->Shutdown(util::Context::Background().WithTimeout(5s));
      rootStop.request_stop();
    });
  } catch (const std::system_error& e) {
    util::Logf("[mode] cannot watch for shutdown signals: {}", e.what());
  }
  c.trayApp->Run();
  rootStop.request_stop();
  // After a Quit from the menu the watcher still waits: end its wait, then join it.
}

// SIGHUP: the settings file again, -interval still over it; a changed period starts
// a new loop, as a save through the settings endpoint does.
static void reloadSettings(const Options& opts, Components& c) {
  if (!c.cfgMgr) {
    util::Log("[config] not reloaded: no settings file in use");
    return;
  }
  const util::Duration before = quality::CheckPeriod(c.cfgMgr.get());
  if (auto err = c.cfgMgr->Reload()) {
    util::Logf("[config] not reloaded, keeping the current settings: {}", err->Message());
    return;
  }
  applyIntervalOption(opts, c.cfgMgr.get(), true);
  util::Logf("[config] reloaded {}; check interval {}", c.cfgMgr->Path(), describeInterval(opts, c.cfgMgr.get()));
  if (quality::CheckPeriod(c.cfgMgr.get()) != before) c.scheduler->Restart();
}

int runNormal(const Options& opts) {
  raiseOpenFilesLimit();
  std::stop_source rootStop;
  const sigset_t signals = blockRunSignals();
  {
    Components c;

    if (auto m = config::NewManager()) {
      c.cfgMgr = std::move(*m);
    } else {
      util::Logf("[config] failed to create config manager, using defaults: {}", m.error().Message());
    }
    applyIntervalOption(opts, c.cfgMgr.get());
    logStartLines(opts, describeInterval(opts, c.cfgMgr.get()));

    const auto dataDir = util::DataDir();
    if (dataDir) c.scoreHist = history::NewScoreHistory(10000, *dataDir);
    c.outages = outages::NewOutageLog(dataDir.value_or(""));

    c.ping = checker::NewPingChecker(opts.PingTarget, 4, 100ms, 1s);
    c.dns = checker::NewDNSChecker(opts.DNSDomain, opts.DNSServer);
    c.http = checker::NewHTTPChecker(opts.ProbeURL, opts.Timeout);
    c.tcp = checker::NewTCPChecker(opts.PingTarget, "443", opts.Timeout);
    c.gateway = checker::NewGatewayChecker(opts.Gateway, 4, 100ms, 1s);
    const quality::Checkers checkers{c.ping.get(), c.dns.get(), c.http.get(), c.tcp.get(), c.gateway.get()};
    c.aggregator = quality::NewQualityAggregator(c.cfgMgr.get());

    c.cmdHistory = commands::NewCommandHistory(100);
    c.runner = commands::NewCommandRunner(opts.OnPoor, opts.OnRecover, c.cmdHistory.get());
    if (hasRootPipe()) {
      c.runner->SetCmdFunc([history = c.cmdHistory.get()](const std::string& label, const std::string& command) {
        sendCmdToRoot(label, command, history);
      });
      util::Log("[child] commands will be sent to root process via IPC");
    }

    // Hooks first, so a drop starts its command before the entry is written.
    c.aggregator->OnChange(
        [runner = c.runner.get(), scoreHist = c.scoreHist.get()](quality::QualityReport report) {
          runner->OnQualityChange(report);
          if (scoreHist != nullptr) {
            scoreHist->Add({report.Timestamp, report.Score, std::string(report.Level.String())});
          }
        });

    c.scheduler = quality::NewScheduler(checkers, c.cfgMgr.get());
    c.scheduler->OnChange([agg = c.aggregator.get(), outages = c.outages.get(), watch = &c.gatewayWatch,
                           cfgMgr = c.cfgMgr.get()](quality::CheckResult result) {
      // A cycle cut short by cancellation measured nothing; scored, it would report
      // an outage that never happened and run the on-poor command.
      if (result.Canceled()) {
        util::Log("[quality] check canceled; not scored");
        return;
      }
      const auto report = agg->Update(result.Ping, result.DNS, result.HTTP);
      if (!report) return;
      const quality::Where where = quality::Diagnose(*report, result, watch->Observe(result));
      const auto ended = outages->Record(
          {report->Timestamp, report->Level, report->Score, report->Connected, where, quality::CheckPeriod(cfgMgr)});
      if (ended) util::Log(outages::EndLine(*ended));
    });

    api::ServerLimits limits;
    limits.remoteControl = opts.AllowRemoteControl ? api::RemoteControl::Allowed : api::RemoteControl::Refused;
    c.server = api::NewServer(opts.APIAddr, c.aggregator.get(), c.scheduler.get(), c.cmdHistory.get(),
                              c.cfgMgr.get(), c.scoreHist.get(), limits);
    c.server->SetOutages(c.outages.get());
    // A service that cannot offer its interface must not look as if it runs: the
    // server's line says why, and no cycle has started.
    if (c.server->Start()) return 1;
    c.scheduler->Start(util::Context::WithToken(rootStop.get_token()));

    const auto onHangup = [&opts, &c] { reloadSettings(opts, c); };
    if (opts.Headless) {
      util::Log("[mode] headless — no system tray, API only");
      waitForShutdown(signals, onHangup);
      util::Log("Received shutdown signal");
      c.server->Shutdown(util::Context::Background().WithTimeout(5s));
      rootStop.request_stop();
    } else {
      runTray(opts, c, signals, rootStop, onHangup);
    }
  }
  util::Log("Orvane stopped");
  return 0;
}

}  // namespace orvane::app
