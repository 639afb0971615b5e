// The main() of the test binaries that need no private network namespace: ctest learns
// of a skipped test from the exit status (tests/support/skip.hpp).
#include "support/skip.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return orvane::testing::RunAllTestsAndReportSkips();
}
