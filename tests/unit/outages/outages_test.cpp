// Outages built from cycles, their file, and the uptime summed up from them.

#include "outages/outages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace orvane::outages {
namespace {

using namespace std::chrono_literals;
using quality::QualityLevel;
using quality::Where;
namespace fs = std::filesystem;

constexpr std::int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z
// Every helper cycle carries this interval, and the tests step time by the same 30 s. The uptime
// test relies on a gap of more than two intervals leaving time unmonitored.
constexpr auto kInterval = 30s;

// Each time has 123 ns and a +01:00 offset. The expected strings below show FormatRFC3339 printing
// whole seconds in UTC, so neither the nanoseconds nor the offset ever appears in expected text.
util::Time at(std::int64_t offsetSeconds) { return util::Time{kT0 + offsetSeconds, 123, 3600}; }

// A Cycle's fields are, in order: time, level, score, a flag that only the offline helper sets
// false, the diagnosis and the interval. Good cycles have score 80 and no diagnosis.
Cycle good(std::int64_t t) { return {at(t), QualityLevel::Good, 80, true, Where::None, kInterval}; }
Cycle poor(std::int64_t t, Where w = Where::Upstream, double score = 30) {
  return {at(t), QualityLevel::Poor, score, true, w, kInterval};
}
// Offline cycles always score 0, which is why an outage that includes one reports Lowest 0.
Cycle offline(std::int64_t t, Where w = Where::Local) { return {at(t), QualityLevel::Offline, 0, false, w, kInterval}; }

using orvane::testing::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The range from the zero Time to a billion seconds after kT0 covers every outage these tests
// create. Results come back newest first, as the file test's comparison of mem[1] with parsed[0]
// shows.
std::vector<Outage> all(const OutageLog& log) { return log.Overlapping(util::Time{}, at(1'000'000'000)); }

// Record returns an outage only on the cycle that closes it. Here the ten offline cycles at
// 30..300 s are closed by the good one at 330 s: the start is the first bad cycle, the end is the
// good cycle, Seconds = 330 - 30 = 300, and Cycles counts only the ten bad ones.
TEST(OutageLog, EveryCycleCountsFromTheFirstPoorOneToTheFirstFairOne) {
  OutageLog log("");
  EXPECT_FALSE(log.Record(good(0)));
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(log.Record(offline(i * 30))) << i;
  const auto ended = log.Record(good(11 * 30));
  ASSERT_TRUE(ended);
  EXPECT_EQ(util::FormatRFC3339(ended->Start), "2026-01-01T00:00:30Z");
  ASSERT_TRUE(ended->End);
  EXPECT_EQ(util::FormatRFC3339(*ended->End), "2026-01-01T00:05:30Z");
  EXPECT_EQ(ended->Seconds, 300);
  EXPECT_EQ(ended->Cycles, 10);
  EXPECT_EQ(ended->Worst, "Offline");
  EXPECT_EQ(ended->Lowest, 0);
  EXPECT_EQ(ended->Where, "local");
  EXPECT_EQ(all(log).size(), 1u);
}

// Worst comes from the levels and Lowest from the scores, counted separately. In the unknown-level
// case the level counts as Offline while Lowest stays at that cycle's score of 50. Where is the
// diagnosis with the most cycles; in a 2-2 tie the one seen first wins.
TEST(OutageLog, WorstLowestAndTheDiagnosisSeenMostOften) {
  const struct {
    const char* name;
    std::vector<Cycle> bad;
    std::string worst;
    double lowest;
    std::string where;
  } cases[] = {
      {"poor, then offline, then poor", {poor(0, Where::Upstream, 40), offline(30), poor(60, Where::Upstream, 35)},
       "Offline", 0, "upstream"},
      {"poor only", {poor(0, Where::DNS, 40), poor(30, Where::DNS, 20), poor(60, Where::DNS, 45)}, "Poor", 20, "dns"},
      {"a tie goes to the first seen", {poor(0, Where::Local), poor(30, Where::Upstream), poor(60, Where::Upstream),
                                       poor(90, Where::Local)},
       "Poor", 30, "local"},
      {"most often wins over first",
       {poor(0, Where::Local), poor(30, Where::Unknown), poor(60, Where::Unknown)}, "Poor", 30, "unknown"},
      {"an unknown level counts as offline", {{at(0), QualityLevel{9}, 50, true, Where::HTTP, kInterval}}, "Offline",
       50, "http"},
  };
  for (const auto& c : cases) {
    OutageLog log("");
    for (const Cycle& cy : c.bad) log.Record(cy);
    // The closing good cycle lands one 30 s step after the last bad cycle, so every case ends with
    // exactly one outage.
    const auto ended = log.Record(good(static_cast<std::int64_t>(c.bad.size()) * 30));
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->Worst, c.worst) << c.name;
    EXPECT_EQ(ended->Lowest, c.lowest) << c.name;
    EXPECT_EQ(ended->Where, c.where) << c.name;
    EXPECT_EQ(ended->Cycles, static_cast<std::int64_t>(c.bad.size())) << c.name;
  }
}

// The first outage runs from 30 to 150 s: three poor cycles and one offline, so Seconds is 120,
// Lowest is 0 and Where is upstream (two cycles, against one each for dns and local). The second
// outage starts at 180 s and is still open when the log is dropped.
TEST(OutageLog, TheFileFollowsEveryCycleAndReadsBack) {
  TempDir dir;
  {
    OutageLog log(dir.Path());
    log.Record(good(0));
    // Poor then offline, with a where whose name is longer, then shorter again: the
    // last element is replaced in place both ways.
    log.Record(poor(30, Where::DNS, 12.5));
    log.Record(poor(60, Where::Upstream, 7.25));
    log.Record(poor(90, Where::Upstream, 9));
    log.Record(offline(120, Where::Local));
    log.Record(good(150));
    log.Record(poor(180, Where::HTTP));
    const std::string text = readAll(dir.File("outages.json"));
    const auto parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.is_array()) << text;
    const auto mem = all(log);
    // The file holds the ended outage and the still-open one. The open one is stored with a null
    // end until a restart closes it.
    ASSERT_EQ(parsed.size(), 2u) << text;
    // Oldest first in the file, newest first from the log.
    EXPECT_EQ(parsed[0].dump(), nlohmann::json::parse(EncodeJSON({mem[1]})).at(0).dump());
    EXPECT_EQ(parsed[1].dump(), nlohmann::json::parse(EncodeJSON({mem[0]})).at(0).dump());
    EXPECT_TRUE(parsed[1]["end"].is_null());
  }
  // Started again while the second outage lasted: it is closed at its last cycle, and
  // the file says so.
  OutageLog again(dir.Path());
  // The reopened log closes the interrupted outage at its last recorded cycle. It had only one
  // cycle, so End equals Start and no seconds are added.
  const auto list = all(again);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0].End);
  EXPECT_EQ(*list[0].End, list[0].Start);
  EXPECT_EQ(list[0].Where, "http");
  EXPECT_EQ(list[1].Seconds, 120);
  EXPECT_EQ(list[1].Where, "upstream");
  EXPECT_EQ(list[1].Lowest, 0);
  EXPECT_FALSE(nlohmann::json::parse(readAll(dir.File("outages.json")))[1]["end"].is_null());
  // A new outage after the restart is a new entry.
  again.Record(offline(1000));
  // The offline cycle at 1000 s opens a third outage, which is written at once as an open entry,
  // so a fresh load sees three.
  EXPECT_EQ(all(OutageLog(dir.Path())).size(), 3u);
}

// A file that cannot be used at all is copied to outages.json.bad and replaced on the next Record.
// Damage confined to the tail only loses the torn last entry and leaves no .bad file.
TEST(OutageLog, DamagedFilesAreSetAsideAndATornLastEntryCostsItAlone) {
  const std::string whole = R"({"start":"2026-01-01T00:00:00Z","end":"2026-01-01T00:01:00Z","seconds":60,)"
                            R"("worst":"Poor","lowest":20,"where":"dns","cycles":2})";
  const struct {
    const char* name;
    std::string text;
    std::size_t kept;
    bool setAside;
  } cases[] = {
      {"not JSON", "garbage", 0, true},
      {"an object", "{}", 0, true},
      {"an entry with a wrong member", "[" + whole + R"(,{"start":5}])", 0, true},
      {"an unknown diagnosis", R"([{"start":"2026-01-01T00:00:00Z","end":null,"seconds":0,"worst":"Poor",)"
                               R"("lowest":1,"where":"moon","cycles":1}])",
       0, true},
      {"cut inside the last entry", "[" + whole + "," + whole.substr(0, 40), 1, false},
      {"cut after a comma", "[" + whole + ",", 1, false},
      {"zeros after a torn append", "[" + whole + std::string(8, '\0'), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeAll(dir.File("outages.json"), c.text);
    OutageLog log(dir.Path());
    EXPECT_EQ(all(log).size(), c.kept);
    log.Record(offline(0));
    EXPECT_EQ(fs::exists(dir.File("outages.json.bad")), c.setAside);
    if (c.setAside) {
      EXPECT_EQ(readAll(dir.File("outages.json.bad")), c.text);
    }
    const auto parsed = nlohmann::json::parse(readAll(dir.File("outages.json")));
    // The expected count is one more than kept because offline(0) opens a new outage, which is
    // written to the file straight away.
    EXPECT_EQ(parsed.size(), c.kept + 1);
  }
}

TEST(OutageLog, LinksOwnersAndFilesThatAreNotRegular) {
  {
    // A link to the user's own file is written where it points, and stays a link.
    TempDir dir, elsewhere;
    const std::string target = elsewhere.File("kept.json");
    writeAll(target, "[]");
    fs::create_symlink(target, dir.File("outages.json"));
    OutageLog log(dir.Path());
    log.Record(offline(0));
    EXPECT_TRUE(fs::is_symlink(dir.File("outages.json")));
    EXPECT_EQ(nlohmann::json::parse(readAll(target)).size(), 1u);
  }
  {
    // A FIFO is never opened: the outages live in memory only.
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.File("outages.json").c_str(), 0600), 0);
    OutageLog log(dir.Path());
    log.Record(offline(0));
    EXPECT_EQ(all(log).size(), 1u);
    EXPECT_TRUE(fs::is_fifo(dir.File("outages.json")));
  }
  // Only root can chown a file to another user. Without root, the earlier blocks in this test have
  // still run before the skip.
  if (::geteuid() == 0) {
    // Another user's file is never replaced.
    TempDir dir;
    writeAll(dir.File("outages.json"), "[]");
    ASSERT_EQ(::chown(dir.File("outages.json").c_str(), 65534, 65534), 0);
    OutageLog log(dir.Path());
    log.Record(offline(0));
    EXPECT_EQ(readAll(dir.File("outages.json")), "[]");
  } else {
    ORVANE_SKIP() << "needs root to give a file to another user (the cases above ran)";
  }
}

TEST(OutageLog, FilesRemovedOrReplacedBetweenCyclesGetTheNextChange) {
  // Writes in place keep the files open from one cycle to the next; what the user
  // does to a file in between must still decide where the next change goes.
  TempDir dir;
  // Three offline cycles at 0, 30 and 60 s make one open outage and one monitored span from 0 to
  // 60 s. That span prints as 00:00:00Z to 00:01:00Z because times are written in UTC.
  OutageLog log(dir.Path());
  log.Record(offline(0));
  log.Record(offline(30));

  // Removed: the next cycle writes the whole list again.
  fs::remove(dir.File("outages.json"));
  fs::remove(dir.File("monitored.json"));
  // The log still holds its state in memory, so the rewritten outage counts all three cycles even
  // though both files were deleted.
  log.Record(offline(60));
  auto outages = nlohmann::json::parse(readAll(dir.File("outages.json")));
  ASSERT_EQ(outages.size(), 1u);
  EXPECT_EQ(outages[0]["cycles"], 3);
  EXPECT_EQ(nlohmann::json::parse(readAll(dir.File("monitored.json"))),
            nlohmann::json::parse(R"([{"from":"2026-01-01T00:00:00Z","to":"2026-01-01T00:01:00Z"}])"));

  // Replaced by a copy (a restored backup, an editor's save) after a change written in
  // place: the next change goes into the file now at the path, not into the one that
  // was replaced.
  log.Record(offline(75));
  for (const char* name : {"outages.json", "monitored.json"}) {
    const std::string copy = dir.File(std::string(name) + ".copy");
    fs::copy_file(dir.File(name), copy);
    fs::rename(copy, dir.File(name));
  }
  log.Record(offline(90));
  outages = nlohmann::json::parse(readAll(dir.File("outages.json")));
  ASSERT_EQ(outages.size(), 1u);
  // Five cycles at 0, 30, 60, 75 and 90 s: Seconds is 90 - 0. The span ends at 90 s and stays a
  // single span because no step exceeded the gap limit.
  EXPECT_EQ(outages[0]["cycles"], 5);
  EXPECT_EQ(outages[0]["seconds"], 90);
  EXPECT_EQ(nlohmann::json::parse(readAll(dir.File("monitored.json"))),
            nlohmann::json::parse(R"([{"from":"2026-01-01T00:00:00Z","to":"2026-01-01T00:01:30Z"}])"));

  // Cycles within one second change nothing in the spans; the outage still counts them.
  log.Record({util::Time{kT0 + 90, 600'000'000, 3600}, QualityLevel::Offline, 0, false, Where::Local, kInterval});
  // A cycle 0.6 s after the last one still increments Cycles to 6. The span file keeps its single
  // span, and a fresh load reads the same count.
  EXPECT_EQ(nlohmann::json::parse(readAll(dir.File("outages.json")))[0]["cycles"], 6);
  EXPECT_EQ(nlohmann::json::parse(readAll(dir.File("monitored.json"))).size(), 1u);
  const auto back = all(OutageLog(dir.Path()));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Cycles, 6);
}

TEST(OutageLog, OldOutagesAndSpansGoAfterFourHundredDays) {
  TempDir dir;
  OutageLog log(dir.Path());
  log.Record(offline(0));
  log.Record(good(30));
  // 401 days exceeds the retention named in the test, so the next Record drops the ended outage
  // and its span from memory and from the file. A 500-day Summarize window therefore finds nothing
  // monitored.
  const std::int64_t later = 401 * 86400;
  log.Record(good(later));
  EXPECT_TRUE(all(log).empty());
  const auto u = log.Summarize(at(later), 24h * 500);
  EXPECT_EQ(u.Monitored, 0);
  OutageLog again(dir.Path());
  EXPECT_TRUE(all(again).empty());
}

TEST(OutageLog, UptimeCountsCoveredTimeOutagesAndTheirRatio) {
  OutageLog log("");
  // With no cycles recorded, the ratio is absent rather than 0 or 1.
  EXPECT_FALSE(log.Summarize(at(0), 24h).Available);
  // 0..600 s monitored with an outage from 300 to 420, then a gap of more than two
  // intervals (not monitored), then 1000..1060.
  for (int t = 0; t <= 600; t += 30) {
    if (t >= 300 && t < 420) {
      log.Record(offline(t));
    } else {
      log.Record(good(t));
    }
  }
  log.Record(good(1000));
  log.Record(poor(1030));
  log.Record(poor(1060));
  const Uptime day = log.Summarize(at(1060), 24h);
  // Cycles from 0 to 600 s give 600 s of coverage. The 400 s gap up to 1000 s is not counted, and
  // 1000..1060 adds 60 s. Down is 300..420 (ended by the good cycle at 420) plus the open outage
  // from 1030 to 1060: 120 + 30 = 150. The ratio is (660 - 150) / 660.
  EXPECT_EQ(day.Monitored, 600 + 60);
  EXPECT_EQ(day.Down, 120 + 30);
  EXPECT_EQ(day.Outages, 2);
  ASSERT_TRUE(day.Available);
  EXPECT_DOUBLE_EQ(*day.Available, 0.7727);  // 510 / 660, to four places
  // A window that starts inside the first outage counts only what lies in it.
  const Uptime tail = log.Summarize(at(1060), std::chrono::seconds(1060 - 360));
  EXPECT_EQ(tail.Monitored, 240 + 60);
  EXPECT_EQ(tail.Down, 60 + 30);
  EXPECT_EQ(tail.Outages, 2);
  // Overlapping outages, newest first.
  const auto recent = log.Overlapping(at(400), at(1060));
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_FALSE(recent[0].End);
  EXPECT_TRUE(recent[1].End);
  // Nothing overlaps 430..990: the first outage ended at 420 and the second began at 1030.
  EXPECT_EQ(log.Overlapping(at(430), at(990)).size(), 0u);
}

TEST(OutageLog, TotalsForMetrics) {
  OutageLog log("");
  log.Record(poor(0, Where::DNS));
  log.Record(poor(30, Where::DNS));
  log.Record(good(60));
  log.Record(offline(90, Where::Local));
  log.Record(offline(120, Where::Local));
  // The DNS outage runs from 0 s until the good cycle at 60 s, so it counts as ended. The local
  // outage from 90 to 120 s is still open, so it is counted in Current rather than Ended. Seconds
  // sums both outages: 60 + 30.
  const Totals t = log.GetTotals();
  EXPECT_EQ(t.Ended[static_cast<std::size_t>(Where::DNS)], 1u);
  EXPECT_EQ(t.Ended[static_cast<std::size_t>(Where::Local)], 0u);
  EXPECT_EQ(t.Seconds, 60 + 30);
  EXPECT_EQ(t.Current, Where::Local);
}

TEST(Encode, JsonCsvAndTheEndLine) {
  Outage o;
  o.Start = util::Time{kT0 + 14 * 3600 + 2 * 60 + 10, 0, 0};
  o.End = util::Time{kT0 + 14 * 3600 + 9 * 60 + 40, 0, 0};
  o.Seconds = 450;
  o.Worst = "Offline";
  o.Lowest = 12.5;
  o.Where = "local";
  o.Cycles = 15;
  Outage open = o;
  open.End.reset();
  open.Where = "upstream";
  // An open outage's end is JSON null and an empty CSV field. The CSV header appears even when
  // there are no rows.
  EXPECT_EQ(EncodeJSON({o, open}),
            R"([{"start":"2026-01-01T14:02:10Z","end":"2026-01-01T14:09:40Z","seconds":450,"worst":"Offline",)"
            R"("lowest":12.5,"where":"local","cycles":15},{"start":"2026-01-01T14:02:10Z","end":null,"seconds":450,)"
            R"("worst":"Offline","lowest":12.5,"where":"upstream","cycles":15}])");
  EXPECT_EQ(EncodeCSV({o, open}),
            "start,end,seconds,worst,lowest,where,cycles\n"
            "2026-01-01T14:02:10Z,2026-01-01T14:09:40Z,450,Offline,12.5,local,15\n"
            "2026-01-01T14:02:10Z,,450,Offline,12.5,upstream,15\n");
  EXPECT_EQ(EncodeCSV({}), "start,end,seconds,worst,lowest,where,cycles\n");

  // The value is copied into a string because setenv may invalidate the pointer getenv returned.
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz != nullptr ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // EndLine formats clock times in local time, so TZ is pinned to UTC for these checks. The
  // duration comes from Seconds (450 gives 7m30s), not from the end time minus the start time, as
  // the 30 s case with unchanged times shows.
  EXPECT_EQ(EndLine(o), "[outage] 14:02:10 to 14:09:40 (7m30s), worst Offline, your network");
  o.Where = "upstream";
  EXPECT_EQ(EndLine(o), "[outage] 14:02:10 to 14:09:40 (7m30s), worst Offline, your provider");
  o.Where = "http";
  o.Seconds = 30;
  EXPECT_EQ(EndLine(o), "[outage] 14:02:10 to 14:09:40 (30s), worst Offline, the web check");
  if (oldTz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace orvane::outages
