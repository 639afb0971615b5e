#include "privsep/command_gate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::privsep {
namespace {

using namespace std::chrono_literals;

// Each step: a request for a label at a time (seconds from the start), or the end of
// that label's command; what the gate decides.
TEST(CommandGate, OneStartPerLabelPerCooldownAndNoneWhileBusy) {
  const CommandGate::TimePoint t0{};
  const struct {
    const char* what;
    const char* label;
    double at;
    bool done;  // the label's command ends here (no request)
    bool run;
    std::uint64_t refused;
    std::string_view reason;
  } steps[] = {
      {"first request", "on-poor", 0, false, true, 0, ""},
      {"while it runs: reported", "on-poor", 1, false, false, 1, "still running or waiting"},
      {"the other label is its own", "on-recover", 1, false, true, 0, ""},
      {"while it runs: silent", "on-poor", 2, false, false, 0, "still running or waiting"},
      {"ends", "on-poor", 3, true, false, 0, ""},
      {"ended but cooling down: silent", "on-poor", 30, false, false, 0, "cooling down"},
      {"a cooldown after the start, not the end", "on-poor", 60, false, true, 0, ""},
      {"a report per cooldown, with the count", "on-poor", 61, false, false, 3, "still running or waiting"},
      {"the other label never ended", "on-recover", 200, false, false, 1, "still running or waiting"},
  };
  CommandGate gate(60s);
  for (const auto& s : steps) {
    if (s.done) {
      gate.Done(s.label);
      continue;
    }
    const auto v = gate.Admit(s.label, t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(s.at)));
    EXPECT_EQ(v.run, s.run) << s.what;
    EXPECT_EQ(v.refused, s.refused) << s.what;
    if (!s.run) {
      EXPECT_EQ(v.reason, s.reason) << s.what;
    }
  }
}

TEST(CommandGate, ExactlyOneCooldownLaterRunsAgain) {
  const CommandGate::TimePoint t0{};
  CommandGate gate(60s);
  ASSERT_TRUE(gate.Admit("on-poor", t0).run);
  gate.Done("on-poor");
  const auto early = gate.Admit("on-poor", t0 + 59s + 999ms);
  EXPECT_FALSE(early.run);
  EXPECT_EQ(early.reason, "cooling down");
  EXPECT_EQ(early.refused, 1u);
  EXPECT_TRUE(gate.Admit("on-poor", t0 + 60s).run);
}

// A flood refused over several cooldowns is reported once per cooldown, and the
// counts add up to every refused request.
TEST(CommandGate, AFloodIsReportedOncePerCooldownWithItsCount) {
  const CommandGate::TimePoint t0{};
  CommandGate gate(60s);
  ASSERT_TRUE(gate.Admit("on-poor", t0).run);  // and it never ends
  std::uint64_t reports = 0, counted = 0;
  const int requests = 180 * 100;  // 100 a second for three minutes
  for (int i = 1; i <= requests; ++i) {
    const auto v = gate.Admit("on-poor", t0 + i * 10ms);
    ASSERT_FALSE(v.run);
    if (v.refused > 0) {
      ++reports;
      counted += v.refused;
    }
  }
  EXPECT_EQ(reports, 3u);  // at 10 ms, 60.01 s and 120.01 s
  // The refusals after the last report wait for the next one.
  EXPECT_EQ(counted, 1u + 6000u + 6000u);
}

}  // namespace
}  // namespace orvane::privsep
