// The main() of every component test binary: enter the private namespace first,
// while the process is still single-threaded, then run the tests; ctest learns of a
// skipped test from the exit status.
#include "support/netns.hpp"
#include "support/skip.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  orvane::testing::EnterPrivateNetns();
  return orvane::testing::RunAllTestsAndReportSkips();
}
