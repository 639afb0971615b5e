#pragma once
// Desktop notifications on a task of their own, so that a slow or hung notification
// daemon never holds up whoever raises one: the tray's report listener and its menu go
// on at once, whatever the notifier does.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tray/desktop.hpp"

namespace orvane::tray {

class Alerter {
 public:
  // `limit`: how long one notifier may run before it is ended.
  explicit Alerter(std::chrono::milliseconds limit = kNotifierLimit);
  // Stop().
  ~Alerter();
  Alerter(const Alerter&) = delete;
  Alerter& operator=(const Alerter&) = delete;

  // Queues a notification (sendNotification's `title` and `body`) and returns at once.
  // At most one waits while another is shown: a newer one replaces it, since only the
  // latest state is worth showing. Dropped after Stop. Safe from any thread.
  void Send(std::string title, std::string body);

  // No notification from now on: the waiting one is dropped, a notifier still running
  // is killed, and the task is joined. Safe from any thread but the alerts' own, more
  // than once.
  void Stop();

 private:
  void run(std::stop_token stop);

  const std::chrono::milliseconds limit_;
  // Guards waiting_ and the task's start.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::pair<std::string, std::string>> waiting_;
  // Started with the first Send; a failure to start it is logged and drops that alert.
  std::jthread task_;
  bool stopped_ = false;
};

}  // namespace orvane::tray
