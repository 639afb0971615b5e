#pragma once
// Waiting for an event with a bound. A test never sleeps for a fixed time to let
// something happen: it looks for the thing itself, often, and gives up after a bound
// far beyond what a busy machine needs, so that a fault fails instead of hanging.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// Values handed over from other tasks, in the order they came, with a bounded wait
// for them.
template <typename T>
class Recorder {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // True once at least `n` values have arrived; false after `bound`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return items_.size() >= n; });
  }
  std::vector<T> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // The values so far, which are forgotten: WaitFor and Items count from here on.
  std::vector<T> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace orvane::testing
