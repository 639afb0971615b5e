#pragma once
// A cancellation context for one piece of work: a stop token (cancelled by whoever
// owns the stop_source: shutdown, a client that went away) plus an optional deadline.
// Work that waits must notice either within 100 ms: use Token() with a
// std::stop_callback to wake a poll, and Deadline() to bound its timeout.

#include <chrono>
#include <optional>
#include <stop_token>

#include "util/error.hpp"

namespace orvane::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background();
  static Context WithToken(std::stop_token token);

  // A copy of this context whose deadline is the earlier of its own and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  const std::stop_token& Token() const { return token_; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Canceled() once the token is stopped, DeadlineExceeded() once the deadline has
  // passed (cancellation wins when both hold), none while the work may go on.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // Time left until the deadline, clamped to [0, cap]; `cap` when there is none.
  Clock::duration Remaining(Clock::duration cap) const;

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace orvane::util
