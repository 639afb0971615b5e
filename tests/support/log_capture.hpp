#pragma once
// The program's log as a test sees it: the messages (without their timestamps) that
// the one process-wide logger writes while a capture lives. One capture at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait.hpp"
#include "util/log.hpp"

namespace orvane::testing {

// Captures every log message that starts with `prefix` (all of them when it is
// empty) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string prefix = "") : prefix_(std::move(prefix)) {
    util::SetLogObserver([this](std::string_view message) {
      if (message.starts_with(prefix_)) lines_.Add(std::string(message));
    });
  }
  ~LogCapture() { util::SetLogObserver({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return lines_.Items(); }
  // The lines so far, which are forgotten: later calls see only newer lines.
  std::vector<std::string> Take() { return lines_.Take(); }
  // True when a line captured so far contains `part`.
  bool Has(std::string_view part) const {
    for (const auto& l : lines_.Items()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // True once at least `n` lines are held; false after `bound`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return lines_.WaitFor(n, bound);
  }

 private:
  std::string prefix_;
  Recorder<std::string> lines_;
};

}  // namespace orvane::testing
