#pragma once
// Cancellation contexts for checker tests: one cancelled from the start, and one that
// another task cancels once an event has happened (a peer has read the request a run
// now waits on), as a shutdown would in the middle of a run.

#include <functional>
#include <stop_token>
#include <thread>

#include "support/wait.hpp"
#include "util/context.hpp"

namespace orvane::testing {

inline util::Context CancelledContext() {
  std::stop_source stop;
  stop.request_stop();
  return util::Context::WithToken(stop.get_token());
}

// Cancels its context once `ready` holds (or, so that a test never hangs on a fault,
// once the wait for it is given up); Fired() says whether `ready` was seen.
class CancelWhen {
 public:
  explicit CancelWhen(std::function<bool()> ready)
      : thread_([this, ready = std::move(ready)] {
          fired_ = Eventually(ready);
          stop_.request_stop();
        }) {}

  util::Context Context() const { return util::Context::WithToken(stop_.get_token()); }
  // Waits for the cancellation; true when it followed `ready`.
  bool Fired() {
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::stop_source stop_;
  bool fired_ = false;
  std::jthread thread_;  // joined first on destruction, while stop_ still lives
};

}  // namespace orvane::testing
