#include "history/score.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/file.hpp"

namespace fs = std::filesystem;
using namespace orvane::history;
using orvane::util::Time;

namespace {

Time at(std::int64_t sec, std::int32_t nsec = 0, std::int32_t offset = 0) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

ScoreEntry entry(std::int64_t sec, double score, std::string level = "Good") {
  return ScoreEntry{at(sec), score, std::move(level)};
}

class ScoreHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-history-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/score_history.json";
    oldUmask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask);
    fs::remove_all(dir);
  }
  void write(const std::string& text) const { std::ofstream(file) << text; }
  std::string read(const std::string& p) const { return orvane::util::ReadFile(p).value(); }
  // A file of `n` entries, one second apart from t=1000, scores 0, 1, 2, ...
  void writeEntries(int n) const {
    std::vector<ScoreEntry> es;
    for (int i = 0; i < n; ++i) es.push_back(entry(1000 + i, i));
    write(EncodeEntries(es));
  }

  std::string dir, file;
  mode_t oldUmask = 0;
};

TEST_F(ScoreHistoryTest, AddIntoAMissingDirectoryWritesTheCompactForm) {
  const std::string sub = dir + "/a/b";
  auto h = NewScoreHistory(10000, sub);
  EXPECT_EQ(h->Path(), sub + "/score_history.json");
  EXPECT_TRUE(h->GetSince(Time{}).empty());
  EXPECT_FALSE(fs::exists(sub)) << "nothing is made before the first Add";

  // 2025-03-01T10:15:30.123456789 at +01:00
  h->Add(ScoreEntry{at(1740820530, 123456789, 3600), 87.5, "Excellent"});
  EXPECT_EQ(read(h->Path()), R"([{"ts":"2025-03-01T10:15:30.123456789+01:00","score":87.5,"level":"Excellent"}])");
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(h->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  h->Add(ScoreEntry{at(1740820531, 0, 0), 100, "Excellent"});
  h->Add(ScoreEntry{at(1740820532, 500000000, -5 * 3600 - 1800), 0.1, "Poor"});
  EXPECT_EQ(read(h->Path()),
            R"([{"ts":"2025-03-01T10:15:30.123456789+01:00","score":87.5,"level":"Excellent"},)"
            R"({"ts":"2025-03-01T09:15:31Z","score":100,"level":"Excellent"},)"
            R"({"ts":"2025-03-01T03:45:32.5-05:30","score":0.1,"level":"Poor"}])");
}

TEST_F(ScoreHistoryTest, LoadKeepsTheNewestAndPreservesWhatItRead) {
  writeEntries(12000);
  auto h = NewScoreHistory(10000, dir);
  auto all = h->GetSince(Time{});
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.front().Score, 2000);
  EXPECT_EQ(all.back().Score, 11999);

  // At the cap, one more drops exactly the oldest, in memory and in the file.
  h->Add(entry(50000, 42.25, "Fair"));
  all = h->GetSince(Time{});
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.front().Score, 2001);
  EXPECT_EQ(all.back().Score, 42.25);
  auto onDisk = nlohmann::json::parse(read(file));
  ASSERT_EQ(onDisk.size(), 10000u);
  EXPECT_EQ(onDisk.front()["score"], 2001);
  EXPECT_EQ(onDisk.back()["level"], "Fair");
}

TEST_F(ScoreHistoryTest, LoadedEntriesAreWrittenBackAsTheyWere) {
  // Offsets, fractions, unsorted order and any key order survive a load and a save.
  write(R"( [ {"level":"Good","score":80,"ts":"2025-03-01T10:15:30.120+01:00"},)"
        R"({"ts":"2025-03-01T08:00:00z","score":55.5,"level":"Fair","extra":1},)"
        R"({"ts":"2025-03-01T12:00:00-02:00","score":12,"level":"Poor"}] )");
  auto h = NewScoreHistory(10, dir);
  h->Add(entry(1740900000, 99, "Excellent"));
  EXPECT_EQ(read(file),
            R"([{"ts":"2025-03-01T10:15:30.12+01:00","score":80,"level":"Good"},)"
            R"({"ts":"2025-03-01T08:00:00Z","score":55.5,"level":"Fair"},)"
            R"({"ts":"2025-03-01T12:00:00-02:00","score":12,"level":"Poor"},)"
            R"({"ts":"2025-03-02T07:20:00Z","score":99,"level":"Excellent"}])");
}

TEST_F(ScoreHistoryTest, GetSinceComparesInstants) {
  auto h = NewScoreHistory(100, dir);
  h->Add(ScoreEntry{at(1000, 0, 3600), 1, "Good"});
  h->Add(ScoreEntry{at(2000, 5, -7200), 2, "Good"});
  h->Add(ScoreEntry{at(1500, 0, 0), 3, "Good"});  // out of order: kept where it was added
  h->Add(ScoreEntry{at(3000, 0, 0), 4, "Good"});

  auto scores = [&](const Time& since) {
    std::vector<double> out;
    for (const auto& e : h->GetSince(since)) out.push_back(e.Score);
    return out;
  };
  EXPECT_EQ(scores(at(0)), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(scores(at(1500)), (std::vector<double>{2, 3, 4})) << "equal is included";
  EXPECT_EQ(scores(at(1500, 0, 5 * 3600)), (std::vector<double>{2, 3, 4})) << "the offset does not matter";
  EXPECT_EQ(scores(at(2000, 5)), (std::vector<double>{2, 4}));
  EXPECT_EQ(scores(at(2000, 6)), (std::vector<double>{4}));
  EXPECT_TRUE(scores(at(3000, 1)).empty()) << "after the newest";
}

TEST_F(ScoreHistoryTest, EmptyAndNullFilesLoadEmpty) {
  for (const char* text : {"[]", "null", " [ ] \n"}) {
    write(text);
    auto h = NewScoreHistory(100, dir);
    EXPECT_TRUE(h->GetSince(Time{}).empty()) << text;
    h->Add(entry(1000, 50));
    EXPECT_EQ(read(file), R"([{"ts":"1970-01-01T00:16:40Z","score":50,"level":"Good"}])") << text;
    EXPECT_FALSE(fs::exists(file + ".bad")) << text << " is not a bad file";
  }
}

TEST_F(ScoreHistoryTest, AnUndecodableFileIsSetAsideNotLost) {
  const std::string good = R"({"ts":"2025-03-01T10:15:30Z","score":80,"level":"Good"})";
  const std::string cases[] = {
      "not json",
      "[" + good + ",",
      "[" + good + "] trailing",
      R"([{"ts":"yesterday","score":80,"level":"Good"}])",
      R"([{"ts":"2025-03-01 10:15:30Z","score":80,"level":"Good"}])",
      R"([{"ts":1740820530,"score":80,"level":"Good"}])",
      R"([{"ts":"2025-03-01T10:15:30Z","score":"80","level":"Good"}])",
      R"([{"ts":"2025-03-01T10:15:30Z","score":1e400,"level":"Good"}])",
      R"([{"ts":"2025-03-01T10:15:30Z","score":80,"level":3}])",
      "[" + good + ",5]",
      "{\"entries\":[]}",
      "\"text\"",
  };
  for (const auto& text : cases) {
    write(text);
    auto h = NewScoreHistory(100, dir);
    EXPECT_TRUE(h->GetSince(Time{}).empty()) << text;
    EXPECT_EQ(read(file), text) << "untouched until the first Add";
    h->Add(entry(1000, 50));
    EXPECT_EQ(read(file), R"([{"ts":"1970-01-01T00:16:40Z","score":50,"level":"Good"}])") << text;
    EXPECT_EQ(read(file + ".bad"), text) << "the newest unusable file is kept beside it";
    h->Add(entry(1001, 60));
    EXPECT_EQ(read(file + ".bad"), text) << "set aside once";
  }
}

TEST_F(ScoreHistoryTest, SaveFailuresKeepEntriesInMemory) {
  // A plain file where the directory should be: every save fails, silently.
  std::ofstream(dir + "/blocker") << "x";
  auto h = NewScoreHistory(100, dir + "/blocker");
  h->Add(entry(1000, 50));
  h->Add(entry(1001, 51));
  EXPECT_EQ(h->GetSince(Time{}).size(), 2u);
  EXPECT_EQ(read(dir + "/blocker"), "x");
  EXPECT_EQ(EncodeEntries({}), "[]");
}


}  // namespace

TEST_F(ScoreHistoryTest, AScoreThatIsNotANumberDoesNotStopLaterSaves) {
  auto h = NewScoreHistory(10, dir);
  h->Add(entry(1000, 50));
  h->Add(entry(1001, std::nan("")));
  h->Add(entry(1002, INFINITY));
  h->Add(entry(1003, 70));
  EXPECT_EQ(h->GetSince(Time{}).size(), 2u);
  EXPECT_EQ(read(file), R"([{"ts":"1970-01-01T00:16:40Z","score":50,"level":"Good"},)"
                        R"({"ts":"1970-01-01T00:16:43Z","score":70,"level":"Good"}])");
}
