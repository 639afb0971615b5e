/*
 * Hands notifications to one worker thread that the first Send starts. Send overwrites a one-slot
 * queue under mu_, run empties it and calls sendNotification outside the lock, and Stop empties
 * the slot and ends the thread through its stop token.
 */
#include "tray/alerter.hpp"

#include <system_error>

#include "util/log.hpp"

namespace orvane::tray {

Alerter::Alerter(std::chrono::milliseconds limit) : limit_(limit) {}

Alerter::~Alerter() { Stop(); }

void Alerter::Send(std::string title, std::string body) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (!task_.joinable()) {
    try {
      task_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error& e) {
      util::Logf("[tray] cannot start the alerts task, alert dropped: {}", e.what());
      return;
    }
  }
  waiting_.emplace(std::move(title), std::move(body));
  cv_.notify_one();
}

void Alerter::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting_.reset();
    // The task is moved out under the lock but joined outside it, because run takes mu_ and
    // joining while holding it would deadlock.
    task = std::move(task_);
  }
  // The stop request wakes the wait below and kills a running notifier.
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

void Alerter::run(std::stop_token stop) {
  for (;;) {
    std::pair<std::string, std::string> alert;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return waiting_.has_value(); })) return;
      alert = std::move(*waiting_);
      waiting_.reset();
    }
    sendNotification(alert.first, alert.second, stop, limit_);
  }
}

}  // namespace orvane::tray
