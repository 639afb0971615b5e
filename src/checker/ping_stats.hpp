#pragma once
// The figures of one ping run from its round-trip times: the integer mean (truncated),
// the smallest and largest, and the RFC 3550 interarrival jitter over consecutive
// times (J moves 1/16 of the way to each |D|), truncated to whole nanoseconds.

#include <cstdint>
#include <span>

#include "util/duration.hpp"

namespace orvane::checker {

struct RttSummary {
  util::Duration Mean{0};
  util::Duration Min{0};
  util::Duration Max{0};
  util::Duration Jitter{0};  // 0 with fewer than two times
};

// All zero for no times. `rtts` in the order of their sequence numbers.
RttSummary SummarizeRtts(std::span<const util::Duration> rtts);

// ((sent - received) / sent) * 100, the division first; 0 when nothing was sent.
double LossPercent(std::int64_t sent, std::int64_t received);

}  // namespace orvane::checker
