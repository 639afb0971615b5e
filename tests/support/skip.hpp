#pragma once
// A test that cannot run here says so: ctest sees a skip, never a pass. When the test
// command asks for every test to run (ORVANE_TESTS_REQUIRE=all, as scripts/test.sh
// sets it for root), the same test fails with its reason instead, so that a missing
// tool or right turns the run red rather than hiding in a count of skips.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace orvane::testing {

// The exit status ctest takes for a skipped test (SKIP_RETURN_CODE).
inline constexpr int kSkipStatus = 77;

inline bool EveryTestRequired() {
  const char* required = std::getenv("ORVANE_TESTS_REQUIRE");
  return required != nullptr && std::string_view(required) == "all";
}

// Runs the tests; the exit status is 1 when one failed, else kSkipStatus when one was
// skipped, else 0.
inline int RunAllTestsAndReportSkips() {
  if (RUN_ALL_TESTS() != 0) return 1;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkipStatus : 0;
}

}  // namespace orvane::testing

// In place of GTEST_SKIP(), with the reason streamed after it:
//   if (!nginx) ORVANE_SKIP() << why;
#define ORVANE_SKIP()                                                                              \
  return GTEST_MESSAGE_(::orvane::testing::EveryTestRequired()                                     \
                            ? "Cannot run here, and ORVANE_TESTS_REQUIRE=all asks for every test"  \
                            : "",                                                                  \
                        ::orvane::testing::EveryTestRequired()                                     \
                            ? ::testing::TestPartResult::kFatalFailure                             \
                            : ::testing::TestPartResult::kSkip)
