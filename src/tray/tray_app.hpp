#pragma once
// The program on the desktop: a ring icon in the tray that follows every report, a
// tooltip with the measurements, alerts while quality is poor or the connection is
// lost, and a menu (score line, dashboard, check now, start on login, alerts, about,
// quit).

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "quality/aggregator.hpp"
#include "tray/alerter.hpp"
#include "tray/status_notifier.hpp"

namespace orvane::tray {

// The score line of the menu: "Quality: Good (72/100)", the score rounded to a whole
// number with exact halves going to the even neighbour.
std::string QualityLine(const quality::QualityReport& report);

// The About notification's body: what the program does, then its version line.
std::string AboutText();

class TrayApp {
 public:
  // `settings` holds the notifications flag, which the menu changes through it, so that
  // every later save keeps the choice; without a manager (null) the flag is read from
  // the settings file now and the menu changes it for this run only. `aggregator` and
  // `settings` must outlive the tray, and no report or settings update may reach it
  // once it is gone: its listeners are registered on both for good once it is ready.
  TrayApp(quality::QualityAggregator* aggregator, config::Manager* settings, std::string apiAddr);
  // Stop().
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // The "Check Now" action: runs one check cycle and returns when it is done. Called
  // on a task of the tray's own, one at a time. Set before Run.
  void SetCheckNowFn(std::function<void()> fn);
  // Shows the tray and blocks until Quit, from the menu or from another thread.
  void Run();
  // Ends Run, and with it the alerts: a notifier still running is killed and none is
  // shown from now on. Safe from any thread, more than once; only the first call acts.
  void Quit();
  // Quits, then joins the menu task and a check in progress (so the check-now action
  // is no longer running). The report listener may still be called afterwards, on the
  // publishing task, until the aggregator stops; it then only updates the item.
  // Idempotent.
  void Stop();

 private:
  friend struct TrayAppInspector;  // tests: the tray, to see when the menu task waits for a click

  void onReady();
  // Shows `report` on the item; with `alert`, raises the alert it calls for. Never
  // blocks: it runs on the aggregator's publishing task.
  void show(const quality::QualityReport& report, bool alert);
  // The notifications flag and its mark as the settings now hold it.
  void followSettings(bool notifications);
  void menuLoop();
  void startCheck();
  void toggleAutostart();
  void toggleNotifications();

  quality::QualityAggregator* const aggregator_;
  config::Manager* const settings_;
  const std::string apiAddr_;
  std::function<void()> checkNowFn_;
  // Written by the menu task and the settings listener, read by the report listener.
  std::atomic<bool> notifications_;
  Alerter alerter_;
  // Requested once, by the first Quit: ends the menu task's wait.
  std::stop_source quitCh_;

  StatusNotifier tray_;
  // Made by onReady before the report listener and the menu task start, which are
  // the only other readers.
  std::optional<MenuItem> quality_, details_, checkNow_, startOnLogin_, notifyItem_, about_, quitItem_;

  // Guards drawn_: the report listener and onReady both show reports. Held only while
  // the item's changes are made and handed to the bus.
  std::mutex showMu_;
  // The level and score of the icon (and score line) last drawn. Most reports keep
  // both, and drawing the ring is the dearest part of following one.
  std::optional<std::pair<quality::QualityLevel, double>> drawn_;

  std::jthread menuTask_;
  // Guards checkTask_; the item's checking state (disabled) keeps it to one at a time.
  std::mutex checkMu_;
  std::jthread checkTask_;
};

}  // namespace orvane::tray
