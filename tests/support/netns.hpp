#pragma once
// The private network namespace that component tests run in: only loopback, up, and
// unprivileged ICMP allowed. Nothing sent from inside can leave the machine.

#include <string>

#include "support/skip.hpp"

namespace orvane::testing {

// Moves this process (which must still be single-threaded) into a new network
// namespace. False, with a reason, when that is not allowed (not root).
bool EnterPrivateNetns();
bool InPrivateNetns();
const std::string& NetnsSkipReason();

}  // namespace orvane::testing

// Skips the current test (ORVANE_SKIP) unless it runs inside the private namespace.
#define ORVANE_REQUIRE_NETNS()                                                           \
  do {                                                                                   \
    if (!::orvane::testing::InPrivateNetns())                                            \
      ORVANE_SKIP() << "needs a private network namespace: "                             \
                    << ::orvane::testing::NetnsSkipReason();                             \
  } while (0)
