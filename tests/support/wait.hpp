#pragma once
// Waiting for an event with a bound. A test never sleeps for a fixed time to let
// something happen: it looks for the thing itself, often, and gives up after a bound
// far beyond what a busy machine needs, so that a fault fails instead of hanging.

#include <chrono>
#include <functional>
#include <thread>

namespace orvane::testing {

// Polls `done` every few milliseconds until it holds; false when it still does not
// after `bound`.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvane::testing
