// The main() of every component test binary: enter the private namespace first,
// while the process is still single-threaded, then run the tests.
#include <gtest/gtest.h>

#include "support/netns.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  orvane::testing::EnterPrivateNetns();
  return RUN_ALL_TESTS();
}
