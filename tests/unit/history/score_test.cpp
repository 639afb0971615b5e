#include "history/score.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/skip.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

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

  // At the cap, one more drops exactly the oldest, in memory and for the next start
  // (the file may hold a few older entries until its next trim).
  h->Add(entry(50000, 42.25, "Fair"));
  all = h->GetSince(Time{});
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.front().Score, 2001);
  EXPECT_EQ(all.back().Score, 42.25);
  auto onDisk = nlohmann::json::parse(read(file));
  EXPECT_LE(onDisk.size(), 11000u);
  EXPECT_EQ(onDisk.back()["level"], "Fair");
  auto again = NewScoreHistory(10000, dir)->GetSince(Time{});
  ASSERT_EQ(again.size(), 10000u);
  EXPECT_EQ(again.front().Score, 2001);
  EXPECT_EQ(again.back().Score, 42.25);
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
      "",
      "[" + good + ",,",
      "[" + good + ",]",
      "[" + good + "}",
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
      // No entry is written longer than a few dozen bytes: an element past 4 KiB is
      // never parsed, however valid its JSON.
      R"([{"ts":"2025-03-01T10:15:30Z","score":0.)" + std::string(5000, '0') + R"(1,"level":"Good"}])",
      "[" + good + R"(,{"ts":"2025-03-01T10:15:30Z","score":80,"level":"Good","x":")" + std::string(5000, 'x') + "\"}]",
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

namespace {

ino_t inodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<double> scoresOf(const std::vector<ScoreEntry>& es) {
  std::vector<double> out;
  for (const auto& e : es) out.push_back(e.Score);
  return out;
}


}  // namespace

TEST_F(ScoreHistoryTest, EachAddExtendsTheFileInPlaceAndTrimsBeyondAMargin) {
  // Cap 10, margin 1: the file is extended in place up to 11 entries, then rewritten
  // with the newest 10.
  auto h = NewScoreHistory(10, dir);
  std::vector<ScoreEntry> all;
  ino_t inode = 0;
  int rewrites = 0;
  for (int i = 0; i < 40; ++i) {
    all.push_back(entry(1000 + i, i));
    h->Add(all.back());
    const ino_t now = inodeOf(file);
    if (now != inode) ++rewrites;
    inode = now;
    const std::size_t inFile = all.size() <= 11 ? all.size() : 10 + (all.size() - 12) % 2;
    const std::vector<ScoreEntry> tail(all.end() - static_cast<std::ptrdiff_t>(inFile), all.end());
    ASSERT_EQ(read(file), EncodeEntries(tail)) << "after " << all.size() << " adds";
    const std::vector<ScoreEntry> visible(all.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 10)), all.end());
    ASSERT_EQ(scoresOf(h->GetSince(Time{})), scoresOf(visible));
  }
  // The first Add creates the file; after that only the trims replace it.
  EXPECT_EQ(rewrites, 1 + (40 - 10) / 2);
}

TEST_F(ScoreHistoryTest, AFileInOurOwnFormIsExtendedAnyOtherIsRewrittenFirst) {
  writeEntries(5);
  const ino_t before = inodeOf(file);
  NewScoreHistory(100, dir)->Add(entry(2000, 5));
  EXPECT_EQ(inodeOf(file), before) << "extended in place";

  write(R"([ {"ts":"1970-01-01T00:16:40Z","score":1,"level":"Good"} ])");
  const ino_t spaced = inodeOf(file);
  auto h = NewScoreHistory(100, dir);
  h->Add(entry(2000, 2));
  EXPECT_NE(inodeOf(file), spaced) << "rewritten in the compact form";
  const ino_t compact = inodeOf(file);
  h->Add(entry(2001, 3));
  EXPECT_EQ(inodeOf(file), compact);
  EXPECT_EQ(read(file), EncodeEntries({entry(1000, 1), entry(2000, 2), entry(2001, 3)}));
}

TEST_F(ScoreHistoryTest, AFileRemovedOrReplacedBetweenAddsGetsTheNextEntry) {
  // Appends keep the file open from one to the next; what the user does to the file
  // in between must still decide where the next entry goes.
  auto h = NewScoreHistory(100, dir);
  h->Add(entry(1000, 1));
  h->Add(entry(1001, 2));

  // Removed: the next Add writes the whole history again.
  fs::remove(file);
  h->Add(entry(1002, 3));
  h->Add(entry(1003, 4));
  EXPECT_EQ(read(file), EncodeEntries({entry(1000, 1), entry(1001, 2), entry(1002, 3), entry(1003, 4)}));

  // Replaced by another file of the same size (a restored copy): the entry goes into
  // the file now at the path, not into the one that was replaced.
  const std::string copy = dir + "/restored";
  std::ofstream(copy) << EncodeEntries({entry(1000, 6), entry(1001, 7), entry(1002, 8), entry(1003, 9)});
  ASSERT_EQ(fs::file_size(copy), fs::file_size(file));
  fs::rename(copy, file);
  h->Add(entry(1004, 5));
  EXPECT_EQ(read(file),
            EncodeEntries({entry(1000, 6), entry(1001, 7), entry(1002, 8), entry(1003, 9), entry(1004, 5)}));
}

TEST_F(ScoreHistoryTest, AFileCutInsideItsLastEntryKeepsEveryEarlierEntry) {
  const std::vector<ScoreEntry> es = {entry(1000, 1), entry(1001, 2.5, "Fair"), entry(1002, 3, "Poor")};
  const std::string whole = EncodeEntries(es);
  const std::string firstTwo = EncodeEntries({es[0], es[1]});
  const std::size_t lastStarts = firstTwo.size() - 1;  // the comma before the last entry
  for (std::size_t cut = lastStarts; cut < whole.size(); ++cut) {
    for (const std::string& pad : {std::string(), std::string(7, '\0')}) {
      const std::string torn = whole.substr(0, cut) + pad;
      write(torn);
      auto h = NewScoreHistory(100, dir);
      // Cut just before the closing bracket, the last entry is whole and kept.
      const bool lastWhole = cut == whole.size() - 1;
      std::vector<double> want = {1, 2.5};
      if (lastWhole) want.push_back(3);
      ASSERT_EQ(scoresOf(h->GetSince(Time{})), want) << "cut at " << cut << " pad " << pad.size();
      h->Add(entry(2000, 9));
      std::vector<ScoreEntry> now = {es[0], es[1]};
      if (lastWhole) now.push_back(es[2]);
      now.push_back(entry(2000, 9));
      ASSERT_EQ(read(file), EncodeEntries(now)) << "repaired by the next save; cut at " << cut;
      EXPECT_FALSE(fs::exists(file + ".bad")) << "cut at " << cut;
    }
  }
  // A torn tail too long to be an entry is dropped unread.
  write(firstTwo.substr(0, lastStarts) + R"(,{"ts":"1970-01-01T00:16:40Z","score":0.)" + std::string(100'000, '1'));
  EXPECT_EQ(scoresOf(NewScoreHistory(100, dir)->GetSince(Time{})), (std::vector<double>{1, 2.5}));
  // Only the end may be cut: a bad entry before the last one makes the file unusable.
  write(R"([{"ts":"1970-01-01T00:16:40Z","score":"x","level":"Good"},{"ts":"1970)");
  EXPECT_TRUE(NewScoreHistory(100, dir)->GetSince(Time{}).empty());
  write("[");
  EXPECT_TRUE(NewScoreHistory(100, dir)->GetSince(Time{}).empty());
}

TEST_F(ScoreHistoryTest, GetSinceJSONHoldsTheKeptBytesOfTheMatchingEntries) {
  auto h = NewScoreHistory(4, dir);
  // Out of order, so the matches are not one run; the first one ages out of the cap.
  for (int s : {500, 1000, 3000, 1500, 2500, 2000}) h->Add(entry(s, s, "Fair"));
  for (std::int64_t since : {0, 1000, 1500, 2000, 2600, 3000, 3001}) {
    auto json = h->GetSinceJSON(at(since));
    EXPECT_EQ(json, EncodeEntries(h->GetSince(at(since)))) << since;
    EXPECT_EQ(nlohmann::json::parse(json).size(), h->GetSince(at(since)).size());
  }
  EXPECT_EQ(scoresOf(h->GetSince(at(2000))), (std::vector<double>{3000, 2500, 2000}));
  EXPECT_EQ(h->GetSinceJSON(at(3001)), "[]");
}

TEST_F(ScoreHistoryTest, AFileBeyondTheSizeLimitIsSetAside) {
  std::string big = EncodeEntries({entry(1000, 1)});
  big.append(kMaxFileBytes + 1 - big.size(), ' ');  // valid JSON, one byte too long
  write(big);
  auto h = NewScoreHistory(100, dir);
  EXPECT_TRUE(h->GetSince(Time{}).empty());
  h->Add(entry(2000, 2));
  EXPECT_EQ(fs::file_size(file + ".bad"), big.size());
  EXPECT_EQ(read(file), EncodeEntries({entry(2000, 2)}));

  big.pop_back();  // at the limit it is read
  write(big);
  EXPECT_EQ(scoresOf(NewScoreHistory(100, dir)->GetSince(Time{})), std::vector<double>{1});
}

TEST_F(ScoreHistoryTest, APathThatIsNotARegularFileIsRefusedWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    c.make(file);
    orvane::testing::LogCapture log;
    auto h = NewScoreHistory(100, dir);  // a FIFO opened for reading would wait here
    EXPECT_TRUE(log.Has("not a regular file")) << c.name;
    h->Add(entry(1000, 1));
    EXPECT_EQ(h->GetSince(Time{}).size(), 1u) << "kept in memory: " << c.name;
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << "not replaced: " << c.name;
    EXPECT_FALSE(fs::exists(file + ".bad")) << c.name;
  }
}

TEST_F(ScoreHistoryTest, ALinkToTheUsersOwnFileIsWrittenWhereItPoints) {
  const std::string real = dir + "/elsewhere/history.json";
  fs::create_directories(dir + "/elsewhere");
  std::ofstream(real) << EncodeEntries({entry(1000, 1)});
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(real, file);
  auto h = NewScoreHistory(1, dir);  // cap 1, margin 1: every other Add trims
  for (int i = 2; i <= 4; ++i) h->Add(entry(1000 + i, i));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read(real), EncodeEntries({entry(1003, 3), entry(1004, 4)}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mode the user set is kept";
}

TEST_F(ScoreHistoryTest, AFileOfAnotherUserIsNeverReplaced) {
  if (::geteuid() != 0) ORVANE_SKIP() << "needs root to give a file to another user";
  const uid_t other = 65534;
  const std::string theirs = dir + "/theirs.json";
  const std::string original = EncodeEntries({entry(1000, 1)});
  for (const bool viaLink : {false, true}) {
    fs::remove_all(file);
    fs::remove_all(theirs);
    const std::string victim = viaLink ? theirs : file;
    std::ofstream(victim) << original;
    ASSERT_EQ(::chown(victim.c_str(), other, other), 0);
    if (viaLink) fs::create_symlink(theirs, file);
    orvane::testing::LogCapture log;
    auto h = NewScoreHistory(100, dir);
    h->Add(entry(2000, 2));
    h->Add(entry(2001, 3));
    EXPECT_TRUE(log.Has("belongs to user id 65534")) << viaLink;
    EXPECT_EQ(read(victim), original) << viaLink;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other) << viaLink;
    EXPECT_EQ(scoresOf(h->GetSince(Time{})), (std::vector<double>{1, 2, 3})) << "kept in memory";
    EXPECT_EQ(fs::is_symlink(file), viaLink);
  }
}

TEST_F(ScoreHistoryTest, ManyEntriesReadBackExactlyWhateverTheirOrder) {
  // Enough entries for many storage blocks, in an order with many runs of matches, so
  // that runs begin and end on both sides of block boundaries.
  constexpr int kCount = 3000;
  constexpr std::size_t kCap = 2500;
  std::vector<ScoreEntry> es;
  for (int i = 0; i < kCount; ++i) es.push_back(entry(1000 + (i * 7919) % kCount, i % 101, i % 3 ? "Good" : "Fair"));
  write(EncodeEntries(es));
  auto h = NewScoreHistory(kCap, dir);
  const std::vector<ScoreEntry> kept(es.end() - kCap, es.end());
  for (std::int64_t since : {0, 1000, 1001, 1777, 2500, 3999, 4000}) {
    std::vector<ScoreEntry> want;
    for (const auto& e : kept) {
      if (e.Timestamp.sec >= since) want.push_back(e);
    }
    EXPECT_EQ(h->GetSinceJSON(at(since)), EncodeEntries(want)) << since;
  }
  // Rewritten whole on the first Add (the file was beyond the margin): the same bytes.
  h->Add(entry(9000, 50));
  std::vector<ScoreEntry> after(kept.begin() + 1, kept.end());
  after.push_back(entry(9000, 50));
  EXPECT_EQ(read(file), EncodeEntries(after));
}

TEST_F(ScoreHistoryTest, EntriesReadBackRightAsTheirSlotsWrapAroundTheirStore) {
  // With a cap of 10, the entries' slots go round their fixed store a few times.
  auto h = NewScoreHistory(10, dir);
  std::vector<ScoreEntry> all;
  for (int i = 0; i < 1400; ++i) {
    all.push_back(entry(1000 + i, i % 97));
    h->Add(all.back());
    if (i % 50 != 49) continue;
    const std::vector<ScoreEntry> last10(all.end() - 10, all.end());
    ASSERT_EQ(h->GetSinceJSON(Time{}), EncodeEntries(last10)) << i;
    ASSERT_EQ(h->GetSinceJSON(at(1000 + i - 2)), EncodeEntries({all.end() - 3, all.end()})) << i;
  }
}

TEST_F(ScoreHistoryTest, AReplyBeingSentKeepsItsBytesWhileOldEntriesAreDropped) {
  auto h = NewScoreHistory(20, dir);
  const std::string level(400, 'x');  // a few dozen entries fill a block
  for (int i = 0; i < 20; ++i) h->Add(entry(1000 + i, i, level));
  const orvane::util::SharedText reply = h->GetSinceShared(Time{});
  const std::string before = reply.Flatten();
  EXPECT_EQ(before, h->GetSinceJSON(Time{}));
  // Every entry the reply shows ages out, and the blocks that held them are let go.
  for (int i = 0; i < 200; ++i) h->Add(entry(2000 + i, i, level));
  EXPECT_EQ(reply.Flatten(), before);
  EXPECT_EQ(scoresOf(h->GetSince(at(2199))), std::vector<double>{199});
  EXPECT_EQ(h->GetSince(Time{}).size(), 20u);
}
