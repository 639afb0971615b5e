#pragma once
// The root parent's guard in front of its own commands, whatever a child asks for
// and how often: per label, a start at most once per cooldown (as a direct run has
// it), and none while that label's command still runs or waits for a runner. Refused
// requests are counted and reported at most once per label per cooldown, so the log
// grows by a bounded amount however many arrive.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/duration.hpp"

namespace orvane::privsep {

class CommandGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit CommandGate(util::Duration cooldown);

  struct Verdict {
    bool run = false;
    // For a refusal to be logged now: how many requests for the label were refused
    // since the last reported one, this one included; 0 when it is to pass in silence.
    std::uint64_t refused = 0;
    // Why it was refused: "cooling down" or "still running or waiting".
    std::string_view reason;
  };

  // Decides on a request for `label` arriving at `now`. A request let through marks
  // the label busy until Done(label). Safe from any thread.
  Verdict Admit(std::string_view label, TimePoint now);
  // The label's command has ended, or could not be started.
  void Done(std::string_view label);

 private:
  struct Label {
    std::optional<TimePoint> lastRun;
    bool busy = false;
    std::uint64_t refused = 0;  // since the last reported refusal
    std::optional<TimePoint> lastReport;
  };

  const util::Duration cooldown;
  // Guards labels.
  std::mutex mu;
  // Only the parent's own labels are admitted, so this holds at most two.
  std::map<std::string, Label, std::less<>> labels;
};

}  // namespace orvane::privsep
