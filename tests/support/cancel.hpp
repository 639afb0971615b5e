#pragma once
// Cancellation contexts for checker tests: one cancelled from the start, and one that
// another task cancels after a delay, as a shutdown would in the middle of a run.

#include <chrono>
#include <stop_token>
#include <thread>

#include "util/context.hpp"

namespace orvane::testing {

inline util::Context CancelledContext() {
  std::stop_source stop;
  stop.request_stop();
  return util::Context::WithToken(stop.get_token());
}

class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds delay)
      : thread_([this, delay] {
          std::this_thread::sleep_for(delay);
          stop_.request_stop();
        }) {}

  util::Context Context() const { return util::Context::WithToken(stop_.get_token()); }

 private:
  std::stop_source stop_;
  std::jthread thread_;  // joined first on destruction, while stop_ still lives
};

}  // namespace orvane::testing
