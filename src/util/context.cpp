/*
 * Implements the error chain and the cancellation context. Wrap keeps its cause behind a shared
 * pointer, so copies of an error share one cause chain, and Is walks that chain. Each derived
 * context copies its token and can only move the deadline earlier, and Err checks the token before
 * the clock.
 */
#include "util/context.hpp"

#include <algorithm>

namespace orvane::util {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message), ErrorKind::Other);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(ErrorKind kind) const {
  // The walk starts at this error and follows each Cause until it is null. The wrapper from Wrap
  // is always Other, so any other kind matches only on a cause.
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Canceled() { return Error("context canceled", ErrorKind::Canceled); }
Error DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

Context Context::Background() { return Context{}; }

Context Context::WithToken(std::stop_token token) {
  Context c;
  c.token_ = std::move(token);
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // The deadline only tightens: with a 5 s deadline already set, asking for 10 s keeps 5 s.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::optional<Error> Context::Err() const {
  if (token_.stop_requested()) return Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  return std::nullopt;
}

Context::Clock::duration Context::Remaining(Clock::duration cap) const {
  if (!deadline_) return cap;
  auto left = *deadline_ - Clock::now();
  // A passed deadline gives zero, never a negative time; with 3 s left and a 1 s cap, the result
  // is 1 s.
  return std::clamp(left, Clock::duration::zero(), cap);
}

}  // namespace orvane::util
