#include "tray/tray_app.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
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

TrayApp::TrayApp(quality::QualityAggregator* aggregator, std::string apiAddr)
    : aggregator_(aggregator), apiAddr_(std::move(apiAddr)), notifications_(config::Load().Notifications) {}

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
}

void TrayApp::Quit() {
  quitCh_.request_stop();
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

  aggregator_->OnChange([this](quality::QualityReport report) { onReport(report); });

  try {
    menuTask_ = std::jthread([this] { menuLoop(); });
  } catch (const std::system_error& e) {
    util::Logf("[tray] cannot start the menu task, the menu will not answer: {}", e.what());
  }
}

void TrayApp::onReport(const quality::QualityReport& report) {
  const std::pair icon{report.Level, report.Score};
  if (drawn_ != icon) {
    tray_.SetIcon(RenderRingIcon(report.Level, report.Score));
    drawn_ = icon;
  }
  const std::string tooltip = report.Tooltip();
  tray_.SetTooltip(tooltip);
  quality_->SetTitle(QualityLine(report));
  if ((report.Level == quality::QualityLevel::Poor || !report.Connected) && notifications_.load()) {
    sendNotification("Orvane Alert", tooltip);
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
      sendNotification("Orvane", kAboutBody);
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
  if (startOnLogin_->Checked()) {
    startOnLogin_->Uncheck();
    disableAutostart();
  } else {
    startOnLogin_->Check();
    enableAutostart();
  }
}

void TrayApp::toggleNotifications() {
  const bool on = !notifyItem_->Checked();
  if (on) {
    notifyItem_->Check();
  } else {
    notifyItem_->Uncheck();
  }
  notifications_.store(on);
  // The file is read again just before the save, so that interval, checks and
  // weights saved meanwhile through the settings endpoint are kept.
  config::AppConfig cfg = config::Load();
  cfg.Notifications = on;
  (void)config::Save(cfg);
}

}  // namespace orvane::tray
