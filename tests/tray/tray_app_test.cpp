// The tray app as a desktop sees it: the real TrayApp following a real aggregator that
// the test feeds, on the private session bus that dbus-run-session gives this binary,
// with a watcher and a host played here, a private HOME and settings directory, and a
// PATH that holds only fake notify-send and xdg-open programs recording how they ran.

#include "tray/tray_app.hpp"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "orvane/version.hpp"
#include "quality/aggregator.hpp"
#include "support/fake_program.hpp"
#include "support/scoped_env.hpp"
#include "support/png.hpp"
#include "support/skip.hpp"
#include "tray/icons.hpp"
#include "tray/sni_peers.hpp"
#include "unit/quality/helpers.hpp"
#include "util/error.hpp"
#include "util/file.hpp"

namespace orvane::tray {

struct TrayAppInspector {
  // True once the menu task waits for a click: the menu is built, the report listener
  // is in place, and the action of any click handed to it before has run to its end.
  // False after ten seconds.
  static bool WaitForMenuTask(const TrayApp& app) { return StatusNotifierInspector::WaitForWaiting(app.tray_, 1); }
};

}  // namespace orvane::tray

namespace {

namespace fs = std::filesystem;
using namespace orvane::testing;
using orvane::config::AppConfig;
using orvane::quality::QualityLevel;
using orvane::quality::QualityReport;
using orvane::tray::TrayApp;
using orvane::tray::TrayAppInspector;
using orvane::util::Duration;

// Entry ids in the order the tray builds its menu; separators take ids 2, 4, 8 and 10.
enum MenuId : std::int32_t {
  kQuality = 1,
  kDetails = 3,
  kCheckNow = 5,
  kStartOnLogin = 6,
  kNotifications = 7,
  kAbout = 9,
  kQuit = 11,
};

const std::string kAboutBody = std::string("Lightweight orvane monitor for Linux.\n"
                                           "Monitors latency, jitter, packet loss, DNS, and HTTP TTFB.\n"
                                           "orvane ") +
                               std::string(orvane::build::kFullVersion);

// The arguments of one start of a fake program, without argv[0].
using Args = std::vector<std::string>;

// Whether the host holds the tray's icon for `level` and `score`, one pixmap of A, R,
// G, B bytes per pixel: pixel for pixel the image of that icon's PNG as libspng
// decodes it, with a clear corner and, as known bytes, the level's colour where the
// ring starts at the top (the cross at the centre when Offline).
::testing::AssertionResult showsIcon(const std::vector<Pixmap>& pixmaps, QualityLevel level, double score) {
  struct Known {
    int x, y;
    std::array<std::uint8_t, 4> argb;
  };
  const std::vector<Known> known = {
      {0, 0, {0, 0, 0, 0}},
      {47, 47, {0, 0, 0, 0}},
      level == QualityLevel::Excellent ? Known{24, 5, {255, 46, 204, 113}}
      : level == QualityLevel::Good    ? Known{24, 5, {255, 52, 172, 224}}
      : level == QualityLevel::Fair    ? Known{24, 5, {255, 241, 196, 15}}
      : level == QualityLevel::Poor    ? Known{24, 5, {255, 230, 126, 34}}
                                       : Known{24, 24, {255, 231, 76, 60}},
  };
  if (pixmaps.size() != 1) return ::testing::AssertionFailure() << pixmaps.size() << " pixmaps";
  const std::int32_t width = std::get<0>(pixmaps.front()), height = std::get<1>(pixmaps.front());
  const std::vector<std::uint8_t>& bytes = std::get<2>(pixmaps.front());
  const auto png = orvane::tray::GetIcon(level, score);
  spng_ihdr ihdr{};
  std::vector<std::uint8_t> rgba;
  if (!png) return ::testing::AssertionFailure() << png.error().Message();
  if (auto decoded = DecodePNG(*png, ihdr, rgba); !decoded) return decoded;
  if (width != static_cast<std::int32_t>(ihdr.width) || height != static_cast<std::int32_t>(ihdr.height) ||
      bytes.size() != rgba.size()) {
    return ::testing::AssertionFailure() << width << "x" << height << " with " << bytes.size() << " bytes, want "
                                         << ihdr.width << "x" << ihdr.height;
  }
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const std::uint8_t a = bytes[i], r = bytes[i + 1], g = bytes[i + 2], b = bytes[i + 3];
    if (r != rgba[i] || g != rgba[i + 1] || b != rgba[i + 2] || a != rgba[i + 3]) {
      return ::testing::AssertionFailure() << "pixel " << i / 4 << " differs from the PNG's";
    }
  }
  for (const Known& k : known) {
    const auto at = bytes.begin() + (k.y * width + k.x) * 4;
    if (!std::equal(k.argb.begin(), k.argb.end(), at)) {
      return ::testing::AssertionFailure() << "pixel (" << k.x << ", " << k.y << ") is " << int(at[0]) << ","
                                           << int(at[1]) << "," << int(at[2]) << "," << int(at[3]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Holds every check-now call until Release; later calls then return at once.
class HeldCheck {
 public:
  std::function<void()> Fn() {
    return [this] {
      calls.Add(1);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Recorder<int> calls;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class TrayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kPrivateBusVariable) == nullptr) {
      ORVANE_SKIP() << "needs the private session bus of its test command (" << kPrivateBusVariable
                    << " unset): run through ctest";
    }
    char tmpl[] = "/tmp/orvane-trayapp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmpl, real), nullptr);
    dir = real;
    home = dir + "/home";
    xdg = dir + "/xdg";
    bin = dir + "/bin";
    logs = dir + "/logs";
    for (const auto& d : {home, xdg, bin, logs}) fs::create_directories(d);
    env.Set("HOME", home);
    env.Set("XDG_CONFIG_HOME", xdg);
    env.Set("PATH", bin);
    fakeProgram("notify-send");
    fakeProgram("xdg-open");

    // Latency and jitter weigh half each, so that a score is the mean of their two
    // sub-scores and exact halves such as 72.5 can be reached.
    const std::string weightsPath = dir + "/scoring.toml";
    std::ofstream(weightsPath) << "[weights]\nlatency = 1\njitter = 1\npacket_loss = 0\ndns = 0\nttfb = 0\n";
    scoring = std::make_unique<orvane::config::Manager>(weightsPath);
    aggregator = orvane::quality::NewQualityAggregator(scoring.get());
  }

  void TearDown() override {
    Finish();
    aggregator.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs the tray on a thread of its own, with the settings manager over the settings
  // file as it is now, and, unless `watched` is false, with a watcher in place; returns
  // once the tray is registered, its menu built and its report listener in place.
  void Start(std::function<void()> checkNow = {}, bool watched = true) {
    settings = std::make_unique<orvane::config::Manager>(SettingsPath());
    app.emplace(aggregator.get(), settings.get(), ":9876");
    if (checkNow) app->SetCheckNowFn(std::move(checkNow));
    if (watched) watcher.emplace();
    runTask = std::thread([this] {
      app->Run();
      runReturned.Add(1);
    });
    if (watched) {
      ASSERT_NO_FATAL_FAILURE(AwaitReady());
    }
  }

  // Starts the watcher, for a tray that runs without one.
  void Watch() {
    watcher.emplace();
    ASSERT_NO_FATAL_FAILURE(AwaitReady());
  }

  // Returns once the tray has registered with the watcher and is ready.
  void AwaitReady() {
    ASSERT_TRUE(watcher->registrations.WaitFor(1));
    host.emplace(watcher->registrations.Items().front().service);
    ASSERT_TRUE(TrayAppInspector::WaitForMenuTask(*app));
  }

  // Ends the tray, after the reports already published have reached it, and leaves a
  // fresh aggregator for the next Start (the tray's listener stays registered on the
  // old one for good).
  void Finish() {
    if (!app) return;
    aggregator->Stop();
    heldCheck.Release();  // the tray's Stop waits for a check in progress
    host.reset();
    app->Quit();
    if (runTask.joinable()) runTask.join();
    app.reset();
    watcher.reset();
    aggregator = orvane::quality::NewQualityAggregator(scoring.get());
  }

  // Clicks entry `id` as the host does, once the menu task waits, and returns when
  // the click's action has run to its end.
  void Click(std::int32_t id) {
    ASSERT_TRUE(TrayAppInspector::WaitForMenuTask(*app));
    host->Event(id);
    ASSERT_TRUE(TrayAppInspector::WaitForMenuTask(*app)) << "the action of a click on " << id << " never ended";
  }

  // Publishes one cycle in which every check answered (no loss, DNS and HTTP quick)
  // and returns the report as the aggregator scored it.
  QualityReport Feed(Duration latency, Duration jitter) {
    orvane::checker::PingResult ping;
    ping.Latency = ping.AvgRTT = ping.MinRTT = ping.MaxRTT = latency;
    ping.Jitter = jitter;
    ping.Sent = ping.Received = 4;
    orvane::checker::DNSResult dns;
    dns.ResolveTime = 5ms;
    dns.Server = "127.0.0.1:53";
    dns.Domain = "example.test";
    dns.Success = true;
    orvane::checker::HTTPResult http;
    http.TTFB = 20ms;
    http.Total = 25ms;
    http.Status = 204;
    http.Success = true;
    http.URL = "http://127.0.0.1:1/generate_204";
    aggregator->Update(ping, dns, http);
    return aggregator->GetReport();
  }

  // Publishes a cycle in which nothing answered.
  QualityReport FeedOutage() {
    orvane::checker::PingResult ping;
    ping.Sent = 4;
    ping.PacketLoss = 100;
    orvane::checker::DNSResult dns;
    dns.Error = orvane::util::Error("dns timeout");
    orvane::checker::HTTPResult http;
    http.Error = orvane::util::Error("connection refused");
    aggregator->Update(ping, dns, http);
    return aggregator->GetReport();
  }

  std::string Label(std::int32_t id) { return host->GetProperty(id, "label").get<std::string>(); }
  bool Enabled(std::int32_t id) { return host->GetProperty(id, "enabled").get<bool>(); }
  std::int32_t Mark(std::int32_t id) { return host->GetProperty(id, "toggle-state").get<std::int32_t>(); }
  std::string Tooltip() { return std::get<3>(host->Item<ToolTip>("ToolTip")); }

  // How notify-send and xdg-open were started so far, oldest first.
  std::vector<Args> Notifications() const { return recorded("notify-send"); }
  std::vector<Args> Browsers() const { return recorded("xdg-open"); }

  std::string SettingsPath() const { return xdg + "/orvane/config.toml"; }
  std::string AutostartPath() const { return xdg + "/autostart/orvane.desktop"; }
  void WriteSettings(const AppConfig& cfg) const {
    fs::create_directories(xdg + "/orvane");
    std::ofstream(SettingsPath()) << cfg.ToTOML();
  }

  std::string dir, home, xdg, bin, logs;
  std::unique_ptr<orvane::config::Manager> scoring;
  std::unique_ptr<orvane::config::Manager> settings;  // the tray's, over SettingsPath()
  std::unique_ptr<orvane::quality::QualityAggregator> aggregator;
  HeldCheck heldCheck;
  std::optional<TestWatcher> watcher;
  std::optional<TrayApp> app;
  std::optional<TestHost> host;
  std::thread runTask;
  Recorder<int> runReturned;

 private:
  // A program `name` that appends its arguments to logs/`name` in one write: each
  // argument ends in \037 and each start in \036.
  void fakeProgram(const std::string& name) const {
    orvane::testing::WriteProgram(bin + "/" + name, "record=$(printf '%s\\037' \"$@\")\n"
                                                    "printf '%s\\036' \"$record\" >>'" + logs + "/" + name + "'\n");
  }

  std::vector<Args> recorded(const std::string& name) const {
    std::vector<Args> starts;
    auto text = orvane::util::ReadFile(logs + "/" + name);
    if (!text) return starts;
    Args args;
    std::string arg;
    for (char c : *text) {
      if (c == '\036') {
        starts.push_back(std::move(args));
        args.clear();
      } else if (c == '\037') {
        args.push_back(std::move(arg));
        arg.clear();
      } else {
        arg += c;
      }
    }
    return starts;
  }

  orvane::testing::ScopedEnv env;
};

Args alert(const QualityReport& report) { return {"-u", "low", "Orvane Alert", report.Tooltip()}; }

TEST_F(TrayAppTest, StartsOfflineWithTheWholeMenu) {
  struct Case {
    const char* name;
    bool autostartEntry;
    std::optional<bool> notificationsInFile;  // no settings file when absent
    const char* startOnLogin;
    const char* notifications;
  };
  const Case cases[] = {
      {"no settings file (alerts on by default), no autostart entry", false, std::nullopt, "0", "1"},
      {"alerts off in the settings file, an autostart entry", true, false, "1", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(xdg + "/autostart");
    fs::remove_all(xdg + "/orvane");
    if (c.autostartEntry) {
      fs::create_directories(xdg + "/autostart");
      std::ofstream(AutostartPath()) << "[Desktop Entry]\nType=Application\nExec=orvane\nHidden=false\n";
    }
    if (c.notificationsInFile) {
      AppConfig cfg = orvane::config::DefaultConfig();
      cfg.Notifications = *c.notificationsInFile;
      WriteSettings(cfg);
    }

    // No report has been published yet.
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(host->Item<std::string>("Title"), "");
    const ToolTip tip = host->Item<ToolTip>("ToolTip");
    EXPECT_EQ(std::get<2>(tip), "Orvane");
    EXPECT_EQ(std::get<3>(tip), "Orvane: Starting...");
    EXPECT_TRUE(showsIcon(host->Item<std::vector<Pixmap>>("IconPixmap"), QualityLevel::Offline, 0));

    MenuEntries want = appMenuHead(c.startOnLogin, c.notifications);
    want.insert(want.end(), {{8, separatorEntry()},
                             {9, itemEntry("About", "About Orvane")},
                             {10, separatorEntry()},
                             {11, itemEntry("Quit", "Quit Orvane")}});
    EXPECT_EQ(host->Entries(), want);
    Finish();
  }
}

// The last report is what a tray shows, however late the tray or its host came: the
// first cycle runs as the program starts, and the panel may start long after it.
TEST_F(TrayAppTest, ATrayThatComesLateShowsTheCurrentReport) {
  struct Case {
    const char* name;
    bool beforeTheTrayRuns;
  };
  for (const Case c : {Case{"published before the tray ran", true}, Case{"published while no host was there", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<QualityReport> report;
    if (c.beforeTheTrayRuns) report = Feed(100ms, 30ms);
    ASSERT_NO_FATAL_FAILURE(Start({}, false));
    if (!c.beforeTheTrayRuns) report = Feed(100ms, 30ms);
    // Latency 100 ms scores 40 and jitter 30 ms scores 20, weighed alike.
    ASSERT_EQ(report->Level, QualityLevel::Poor);
    ASSERT_EQ(report->Score, 30);
    ASSERT_NO_FATAL_FAILURE(Watch());

    EXPECT_EQ(Label(kQuality), "Quality: Poor (30/100)");
    EXPECT_EQ(Tooltip(),
              "Internet: Poor (30/100)\n"
              "Latency: 100ms | Jitter: 30ms\n"
              "Loss: 0.0% | DNS: 5ms | TTFB: 20ms");
    EXPECT_TRUE(showsIcon(host->Item<std::vector<Pixmap>>("IconPixmap"), QualityLevel::Poor, report->Score));
    Finish();
  }
  // Its alert was due when no tray was there to raise it.
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(TrayAppTest, EachReportSetsIconTooltipAndScoreLine) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    Duration latency, jitter;
    double score;  // as the test's weights give it
    const char* line;
  };
  const Case cases[] = {
      // Exact halves go to the even neighbour.
      {25ms, 10ms, 72.5, "Quality: Good (72/100)"},
      {10ms, 12ms, 73.5, "Quality: Good (74/100)"},
      {50ms, 30ms, 45, "Quality: Fair (45/100)"},
      {5ms, 0ms, 100, "Quality: Excellent (100/100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t mark = host->Mark();
    const QualityReport report = Feed(c.latency, c.jitter);
    ASSERT_EQ(report.Score, c.score);
    ASSERT_TRUE(Eventually([&] { return Label(kQuality) == c.line; })) << Label(kQuality);
    EXPECT_TRUE(host->WaitForSignal("NewIcon", mark));
    EXPECT_TRUE(host->WaitForSignal("NewToolTip", mark));
    EXPECT_EQ(Tooltip(), report.Tooltip());
    EXPECT_TRUE(showsIcon(host->Item<std::vector<Pixmap>>("IconPixmap"), report.Level, report.Score));
    EXPECT_EQ(host->Item<std::string>("Title"), "") << "the title is set once, never changed";
  }
}

TEST_F(TrayAppTest, AlertsForEveryPoorReportAndForALostConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Each alert is awaited before the next report: a report that comes while an alert
  // is still on its way replaces it, by design.
  std::vector<Args> want;
  const auto alerted = [&](const QualityReport& report) {
    want.push_back(alert(report));
    return Eventually([&] { return Notifications().size() >= want.size(); });
  };
  for (Duration latency : {100ms, 110ms, 120ms}) {
    const QualityReport poor = Feed(latency, 30ms);
    ASSERT_EQ(poor.Level, QualityLevel::Poor);
    ASSERT_TRUE(alerted(poor));
  }
  const QualityReport fair = Feed(50ms, 30ms);
  ASSERT_EQ(fair.Level, QualityLevel::Fair);
  const QualityReport lowButConnected = Feed(200ms, 50ms);
  ASSERT_EQ(lowButConnected.Level, QualityLevel::Offline);
  ASSERT_TRUE(lowButConnected.Connected);
  const QualityReport lost = FeedOutage();
  ASSERT_FALSE(lost.Connected);
  ASSERT_TRUE(alerted(lost));
  aggregator->Stop();  // every report has reached the tray

  EXPECT_EQ(Notifications(), want);
  EXPECT_EQ(alert(lost).back(), "Internet: OFFLINE");
  EXPECT_EQ(Label(kQuality), "Quality: Offline (0/100)");
  EXPECT_EQ(Tooltip(), "Internet: OFFLINE");
}

TEST_F(TrayAppTest, AlertsOffShowNoAlertButAboutStillShows) {
  AppConfig cfg = orvane::config::DefaultConfig();
  cfg.Notifications = false;
  WriteSettings(cfg);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Feed(100ms, 30ms).Level, QualityLevel::Poor);
  ASSERT_FALSE(FeedOutage().Connected);
  aggregator->Stop();
  EXPECT_EQ(Label(kQuality), "Quality: Offline (0/100)") << "the reports did reach the tray";
  EXPECT_TRUE(Notifications().empty());

  ASSERT_NO_FATAL_FAILURE(Click(kAbout));
  ASSERT_TRUE(Eventually([&] { return !Notifications().empty(); }));
  EXPECT_EQ(Notifications(), (std::vector<Args>{{"-u", "low", "Orvane", kAboutBody}}));
}

TEST_F(TrayAppTest, ShowDetailsOpensTheDashboardInTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Click(kDetails));
  ASSERT_TRUE(Eventually([&] { return !Browsers().empty(); }));
  EXPECT_EQ(Browsers(), (std::vector<Args>{{"http://localhost:9876"}}));
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(TrayAppTest, CheckNowReadsCheckingAndIsDisabledWhileTheCheckRuns) {
  ASSERT_NO_FATAL_FAILURE(Start(heldCheck.Fn()));
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Click(kCheckNow));
    ASSERT_TRUE(heldCheck.calls.WaitFor(round));
    if (round == 1) {
      EXPECT_EQ(Label(kCheckNow), "Checking...");
      EXPECT_FALSE(Enabled(kCheckNow));
      // A click on the disabled entry never reaches the menu task.
      host->Event(kCheckNow);
      EXPECT_TRUE(TrayAppInspector::WaitForMenuTask(*app));
      heldCheck.Release();
    }
    ASSERT_TRUE(Eventually([&] { return Label(kCheckNow) == "Check Now" && Enabled(kCheckNow); }))
        << Label(kCheckNow);
    EXPECT_EQ(heldCheck.calls.Items().size(), round) << "one check per click in the idle state";
  }
}

TEST_F(TrayAppTest, CheckNowWithoutAnActionChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Click(kCheckNow));
  EXPECT_EQ(Label(kCheckNow), "Check Now");
  EXPECT_TRUE(Enabled(kCheckNow));
}

TEST_F(TrayAppTest, StartOnLoginTogglesTheMarkAndTheEntry) {
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Case {
    const char* name;
    bool writable;
  };
  for (const Case c : {Case{"a writable config home", true}, Case{"autostart is a file, so no entry can go there", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(xdg + "/autostart");
    if (!c.writable) std::ofstream(xdg + "/autostart") << "not a directory\n";
    orvane::testing::LogCapture log("[tray]");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Mark(kStartOnLogin), 0);

    ASSERT_NO_FATAL_FAILURE(Click(kStartOnLogin));
    EXPECT_EQ(Mark(kStartOnLogin), c.writable ? 1 : 0) << "the mark shows whether the entry is there";
    EXPECT_EQ(fs::exists(AutostartPath()), c.writable);
    if (c.writable) {
      // The program by the path it runs from, as no search path at login may find it.
      const std::string entry = orvane::util::ReadFile(AutostartPath()).value_or("");
      EXPECT_NE(entry.find("\nExec=\"" + std::string(self) + "\"\n"), std::string::npos) << entry;
      EXPECT_NE(entry.find("Hidden=false\n"), std::string::npos) << entry;
      EXPECT_TRUE(log.Lines().empty());
    } else {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_TRUE(log.Lines()[0].starts_with("[tray] cannot write the autostart entry: ")) << log.Lines()[0];
    }
    EXPECT_FALSE(fs::exists(home + "/.config/autostart")) << "the entry follows XDG_CONFIG_HOME";

    if (c.writable) {
      ASSERT_NO_FATAL_FAILURE(Click(kStartOnLogin));
      EXPECT_EQ(Mark(kStartOnLogin), 0);
      EXPECT_FALSE(fs::exists(AutostartPath()));
    }
    Finish();
  }
}

// The click goes through the settings manager, so that whatever saves the settings
// next (the dashboard through the settings endpoint) keeps it; and the mark follows
// what the manager holds, whoever changed it.
TEST_F(TrayAppTest, NotificationsToggleGoesThroughTheSettingsManager) {
  WriteSettings(orvane::config::DefaultConfig());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Mark(kNotifications), 1);
  const auto save = [&](const std::function<void(AppConfig&)>& change) {
    ASSERT_EQ(settings->Update(change), std::nullopt);
  };

  // Saved through the manager after the tray started.
  ASSERT_NO_FATAL_FAILURE(save([](AppConfig& cfg) {
    cfg.IntervalSeconds = 60;
    cfg.Weights.Latency = 40;
  }));
  ASSERT_NO_FATAL_FAILURE(Click(kNotifications));
  EXPECT_EQ(Mark(kNotifications), 0);
  EXPECT_FALSE(settings->Get().Notifications);
  AppConfig want = settings->Get();
  EXPECT_EQ(want.IntervalSeconds, 60);
  EXPECT_EQ(orvane::config::Load().ToTOML(), want.ToTOML());

  // A later save of other settings keeps the choice.
  ASSERT_NO_FATAL_FAILURE(save([](AppConfig& cfg) { cfg.IntervalSeconds = 90; }));
  EXPECT_FALSE(orvane::config::Load().Notifications);
  EXPECT_EQ(Mark(kNotifications), 0);

  // Alerts follow from the next report on.
  ASSERT_EQ(Feed(100ms, 30ms).Level, QualityLevel::Poor);
  ASSERT_EQ(Feed(25ms, 10ms).Level, QualityLevel::Good);
  ASSERT_TRUE(Eventually([&] { return Label(kQuality) == "Quality: Good (72/100)"; }));

  // Turned on elsewhere: the mark and the alerts follow.
  ASSERT_NO_FATAL_FAILURE(save([](AppConfig& cfg) { cfg.Notifications = true; }));
  EXPECT_EQ(Mark(kNotifications), 1);
  const QualityReport shown = Feed(110ms, 30ms);
  ASSERT_EQ(shown.Level, QualityLevel::Poor);
  ASSERT_TRUE(Eventually([&] { return !Notifications().empty(); }));
  aggregator->Stop();
  EXPECT_EQ(Notifications(), (std::vector<Args>{alert(shown)}));

  ASSERT_NO_FATAL_FAILURE(Click(kNotifications));
  EXPECT_EQ(Mark(kNotifications), 0);
  EXPECT_FALSE(orvane::config::Load().Notifications);

  // Edited by hand and read again (SIGHUP): the mark follows the file.
  WriteSettings(orvane::config::DefaultConfig());
  ASSERT_EQ(settings->Reload(), std::nullopt);
  EXPECT_EQ(Mark(kNotifications), 1);
}

// A notification daemon that owns its name and never answers keeps notify-send
// waiting: the tray goes on following the reports, its menu answers (Quit included),
// and quitting ends the notifier rather than waiting for it.
TEST_F(TrayAppTest, AHungNotifierHoldsUpNeitherReportsNorQuit) {
  const std::string pids = logs + "/notifier-pids";
  orvane::testing::WriteProgram(bin + "/notify-send", "echo $$ >>'" + pids + "'\nexec /bin/sleep 600\n");
  // The notifiers that have recorded themselves. The file exists as soon as the shell
  // opens it, before its one write of "pid\n": only whole lines count.
  const auto notifiers = [&] {
    std::vector<pid_t> started;
    const auto text = orvane::util::ReadFile(pids);
    if (!text) return started;
    std::istringstream in(text->substr(0, text->rfind('\n') + 1));
    for (pid_t pid; in >> pid;) started.push_back(pid);
    return started;
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (Duration latency : {100ms, 110ms, 5ms, 120ms}) {
    const QualityReport report = Feed(latency, latency == 5ms ? 0ms : 30ms);
    ASSERT_TRUE(Eventually([&] { return Label(kQuality) == orvane::tray::QualityLine(report); }))
        << Label(kQuality) << " for " << orvane::tray::QualityLine(report);
    EXPECT_EQ(Tooltip(), report.Tooltip());
  }
  // Quit before then would end a notifier that never got to say it ran.
  ASSERT_TRUE(Eventually([&] { return !notifiers().empty(); }));

  // About's notification hangs as well; Quit still ends the tray.
  ASSERT_NO_FATAL_FAILURE(Click(kAbout));
  host->Event(kQuit);
  ASSERT_TRUE(runReturned.WaitFor(1));
  app->Stop();
  // Every notifier started has been ended and reaped.
  const std::vector<pid_t> started = notifiers();
  for (pid_t pid : started) EXPECT_NE(::kill(pid, 0), 0) << "notifier " << pid << " still runs";
  EXPECT_GE(started.size(), 1u);
}

// The menu task and the signal watcher both call Quit; Run ends once either way.
TEST_F(TrayAppTest, QuitFromTheMenuAndFromAnotherTaskEndsRunOnce) {
  struct Case {
    const char* name;
    bool together;
  };
  std::size_t runs = 0;
  for (const Case c : {Case{"the menu's Quit, then another task's", false}, Case{"both at once", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    ++runs;
    std::thread other;
    if (c.together) other = std::thread([this] { app->Quit(); });
    try {
      host->Event(kQuit);
    } catch (const sdbus::Error&) {
      // The other task's Quit may take the item off the bus before the click is answered.
      EXPECT_TRUE(c.together);
    }
    ASSERT_TRUE(runReturned.WaitFor(runs));
    if (!c.together) other = std::thread([this] { app->Quit(); });
    other.join();
    app->Stop();
    EXPECT_EQ(runReturned.Items().size(), runs);
    Finish();
  }
  EXPECT_TRUE(Notifications().empty());
  EXPECT_TRUE(Browsers().empty());
}

}  // namespace
