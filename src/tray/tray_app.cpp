#include "tray/tray_app.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orvane/version.hpp"
#include "tray/desktop.hpp"
#include "tray/icons.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvane::tray {

namespace {

constexpr std::string_view kAboutBody =
    "Lightweight orvane monitor for Linux.\n"
    "Monitors latency, jitter, packet loss, DNS, and HTTP TTFB.";

}  // namespace

std::string QualityLine(const quality::QualityReport& report) {
  return fmt::format("Quality: {} ({}/100)", report.Level.String(), util::Fixed(report.Score, 0));
}

std::string AboutText() { return fmt::format("{}\norvane {}", kAboutBody, build::kFullVersion); }

TrayApp::TrayApp(quality::QualityAggregator* aggregator, config::Manager* settings, std::string apiAddr)
    : aggregator_(aggregator),
      settings_(settings),
      apiAddr_(std::move(apiAddr)),
      notifications_(settings != nullptr ? settings->Get().Notifications : config::Load().Notifications) {}

TrayApp::~TrayApp() { Stop(); }

void TrayApp::Stop() {
  Quit();
  if (menuTask_.joinable()) menuTask_.join();
  std::lock_guard lock(checkMu_);
  if (checkTask_.joinable()) checkTask_.join();
}

void TrayApp::SetCheckNowFn(std::function<void()> fn) { checkNowFn_ = std::move(fn); }

void TrayApp::Run() {
  tray_.Run([this] { onReady(); }, [] {});
  // The item may also have gone with the session bus.
  Quit();
}

void TrayApp::Quit() {
  quitCh_.request_stop();
  alerter_.Stop();
  tray_.Quit();
}

void TrayApp::onReady() {
  tray_.SetIcon(RenderRingIcon(quality::QualityLevel::Offline, 0));
  tray_.SetTitle("");
  tray_.SetTooltip("Orvane: Starting...");

  quality_ = tray_.AddMenuItem("Quality: --", "Current orvane");
  tray_.AddSeparator();
  details_ = tray_.AddMenuItem("Show Details", "Show detailed metrics");
  tray_.AddSeparator();
  checkNow_ = tray_.AddMenuItem("Check Now", "Run an immediate check");
  startOnLogin_ = tray_.AddCheckboxItem("Start on Login", "Auto-start on login", isAutostartEnabled());
  notifyItem_ = tray_.AddCheckboxItem("Notifications", "Show desktop notifications", notifications_.load());
  tray_.AddSeparator();
  about_ = tray_.AddMenuItem("About", "About Orvane");
  tray_.AddSeparator();
  quitItem_ = tray_.AddMenuItem("Quit", "Quit Orvane");

  if (settings_ != nullptr) {
    settings_->OnChange([this](const config::AppConfig& cfg) { followSettings(cfg.Notifications); });
    followSettings(settings_->Get().Notifications);
  }
  // Inline, on the publishing task: show() only hands work on (the item's batch is sent
  // without waiting, an alert goes to the alerts' own task), so no task of the tray's
  // need wake for a report.
  aggregator_->OnChangeInline([this](const quality::QualityReport& report) { show(report, true); });
  // A report published before now (the first cycle runs as the program starts, and
  // the item may have waited long for a tray) is not sent again: show the current
  // one. A report that the listener also delivers is shown once more, unchanged.
  if (const quality::QualityReport current = aggregator_->GetReport(); !current.Timestamp.IsZero()) {
    show(current, false);
  }

  try {
    menuTask_ = std::jthread([this] { menuLoop(); });
  } catch (const std::system_error& e) {
    util::Logf("[tray] cannot start the menu task, the menu will not answer: {}", e.what());
  }
}

void TrayApp::show(const quality::QualityReport& report, bool alert) {
  std::string tooltip = report.Tooltip();
  {
    std::lock_guard lock(showMu_);
    StatusNotifier::Changes changes;
    const std::pair icon{report.Level, report.Score};
    if (drawn_ != icon) {
      changes.Icon = RenderRingIcon(report.Level, report.Score);
      drawn_ = icon;
      // The score line follows the level and the score alone.
      changes.Titles.emplace_back(quality_->Id(), QualityLine(report));
    }
    // The item announces only what differs from what it shows: a report that reads as
    // the last one (steady figures) sends nothing.
    changes.Tooltip = tooltip;
    tray_.Apply(changes);
  }
  if (alert && (report.Level == quality::QualityLevel::Poor || !report.Connected) && notifications_.load()) {
    alerter_.Send("Orvane Alert", std::move(tooltip));
  }
}

void TrayApp::followSettings(bool notifications) {
  notifications_.store(notifications);
  if (notifications) {
    notifyItem_->Check();
  } else {
    notifyItem_->Uncheck();
  }
}

void TrayApp::menuLoop() {
  while (const std::optional<int> id = tray_.WaitForClick(quitCh_.get_token())) {
    if (*id == quitItem_->Id()) {
      Quit();
      return;
    }
    if (*id == details_->Id()) {
      openBrowser(apiAddr_);
    } else if (*id == checkNow_->Id()) {
      startCheck();
    } else if (*id == startOnLogin_->Id()) {
      toggleAutostart();
    } else if (*id == notifyItem_->Id()) {
      toggleNotifications();
    } else if (*id == about_->Id()) {
      alerter_.Send("Orvane", AboutText());
    }
  }
}

void TrayApp::startCheck() {
  if (!checkNowFn_) return;
  checkNow_->SetTitle("Checking...");
  checkNow_->Disable();
  std::lock_guard lock(checkMu_);
  // The item was enabled again as the previous check's last step, so that task has
  // ended or is about to: joining it here takes no time.
  if (checkTask_.joinable()) checkTask_.join();
  try {
    checkTask_ = std::jthread([this] {
      checkNowFn_();
      checkNow_->SetTitle("Check Now");
      checkNow_->Enable();
    });
  } catch (const std::system_error& e) {
    util::Logf("[tray] cannot start a check: {}", e.what());
    checkNow_->SetTitle("Check Now");
    checkNow_->Enable();
  }
}

void TrayApp::toggleAutostart() {
  const bool enable = !startOnLogin_->Checked();
  if (auto err = enable ? enableAutostart() : disableAutostart()) {
    util::Logf("[tray] cannot {} the autostart entry: {}", enable ? "write" : "remove", err->Message());
  }
  // The mark tells what the next login will do.
  if (isAutostartEnabled()) {
    startOnLogin_->Check();
  } else {
    startOnLogin_->Uncheck();
  }
}

void TrayApp::toggleNotifications() {
  const bool on = !notifyItem_->Checked();
  if (settings_ == nullptr) {
    followSettings(on);
    return;
  }
  // Through the manager, so that the settings endpoint shows the choice and its saves
  // keep it; the manager's listener moves the mark. A failed save keeps the change
  // for this run.
  if (auto err = settings_->Update([on](config::AppConfig& cfg) { cfg.Notifications = on; })) {
    util::Logf("[tray] cannot save the notifications setting: {}", err->Message());
  }
}

}  // namespace orvane::tray
