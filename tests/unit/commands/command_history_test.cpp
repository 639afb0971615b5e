/*
 * Exercises the bounded command history. NewCommandHistory(n) keeps the newest n CommandRecords,
 * Add gives each record its own rising id, GetAll and GetAfter return copies, and OnChange
 * listeners get every record added after they register. Received lets a test wait up to ten
 * seconds for listener calls that may come from another thread, and sorts the ids so delivery
 * order does not matter. The last test pins the exact JSON written for a record.
 */
#include "commands/command_history.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

using namespace orvane::commands;

namespace {

// Builds a successful record carrying any id the caller gives; the tests check that Add overwrites
// it.
CommandRecord rec(std::string label, std::int64_t callerId = 0) {
  CommandRecord r;
  r.ID = callerId;
  r.Label = std::move(label);
  r.Command = "true";
  r.Success = true;
  r.Duration = "0s";
  return r;
}

std::vector<std::int64_t> ids(const std::vector<CommandRecord>& rs) {
  std::vector<std::int64_t> out;
  for (const auto& r : rs) out.push_back(r.ID);
  return out;
}

// Collects what a listener receives, for waiting with a bound.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CommandRecord> records;

  void add(CommandRecord r) {
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
    cv.notify_all();
  }
  // Returns once n records have arrived or ten seconds pass; on timeout it returns what it has, so
  // the comparison fails instead of hanging.
  std::vector<std::int64_t> waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return records.size() >= n; });
    auto out = ids(records);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Worked numbers: with room for 100, adding ids 1 to 101 drops id 1 and leaves 2..101; one more
// leaves 3..102. Ids keep counting past dropped records.
TEST(CommandHistoryTest, IdsCountFromOneAndAreNeverReused) {
  auto h = NewCommandHistory(100);
  EXPECT_TRUE(h->GetAll().empty());
  EXPECT_TRUE(h->GetAfter(0).empty());

  h->Add(rec("on-poor", 77));
  h->Add(rec("on-recover", -3));
  EXPECT_EQ(ids(h->GetAll()), (std::vector<std::int64_t>{1, 2})) << "the caller's ids are replaced";

  for (int i = 3; i <= 101; ++i) h->Add(rec("on-poor"));
  auto all = h->GetAll();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().ID, 2);
  EXPECT_EQ(all.back().ID, 101);
  h->Add(rec("on-poor"));
  EXPECT_EQ(h->GetAll().back().ID, 102);
  EXPECT_EQ(h->GetAll().front().ID, 3);
}

// GetAfter returns the stored records whose id is above the argument. Any value below the oldest
// kept id, including 0, negatives and INT64_MIN, returns everything kept; the newest id or higher
// returns nothing.
TEST(CommandHistoryTest, GetAfter) {
  auto h = NewCommandHistory(3);
  for (int i = 0; i < 5; ++i) h->Add(rec("on-poor"));  // keeps 3, 4, 5
  struct Case {
    std::int64_t after;
    std::vector<std::int64_t> want;
  } cases[] = {
      {0, {3, 4, 5}}, {-1, {3, 4, 5}}, {INT64_MIN, {3, 4, 5}}, {1, {3, 4, 5}},
      {3, {4, 5}},    {4, {5}},        {5, {}},                {99, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(h->GetAfter(c.after)), c.want) << c.after;
}

// GetAll returns copies, so editing one leaves the stored record as it was.
TEST(CommandHistoryTest, CopiesAreIndependent) {
  auto h = NewCommandHistory(10);
  h->Add(rec("on-poor"));
  auto copy = h->GetAll();
  copy[0].Output = "changed";
  EXPECT_EQ(h->GetAll()[0].Output, "");
}

// Listeners registered after ids 1 and 2 see only 3 and 4, each listener gets every record, and
// the caller's 500 is replaced before delivery.
TEST(CommandHistoryTest, ListenersGetLaterRecordsWithTheirIds) {
  auto h = NewCommandHistory(100);
  h->Add(rec("on-poor"));
  h->Add(rec("on-recover"));

  Received first, second;
  h->OnChange([&first](CommandRecord r) { first.add(std::move(r)); });
  h->OnChange([&second](CommandRecord r) { second.add(std::move(r)); });
  h->Add(rec("on-poor", 500));
  h->Add(rec("on-recover"));

  EXPECT_EQ(first.waitFor(2), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(second.waitFor(2), (std::vector<std::int64_t>{3, 4}));
}

TEST(CommandHistoryTest, ListenerMayCallBackIntoTheHistory) {
  // A listener runs outside the lock: reading the history from it does not deadlock.
  auto h = NewCommandHistory(100);
  Received got;
  h->OnChange([&](CommandRecord r) {
    // GetAll().size() is 1 here, which shows that the record is stored before listeners run and
    // that the lock is not held during the call.
    r.ID = static_cast<std::int64_t>(h->GetAll().size());
    got.add(std::move(r));
  });
  h->Add(rec("on-poor"));
  EXPECT_EQ(got.waitFor(1), (std::vector<std::int64_t>{1}));
}

TEST(CommandRecordTest, JsonForm) {
  CommandRecord ok = rec("on-poor");
  ok.ID = 7;
  ok.Command = "notify \"down\" <now> & more";
  ok.Output = "line 1\nline 2\n";
  ok.Duration = "1.234s";
  ok.Started.sec = 1740820530;
  ok.Started.nsec = 120000000;
  ok.Started.offset = 3600;
  ok.Finished.sec = 1740820531;
  ok.Finished.nsec = 354000000;
  ok.Finished.offset = 3600;
  EXPECT_EQ(ok.MarshalJSON(),
            R"({"id":7,"label":"on-poor","command":"notify \"down\" \u003cnow\u003e \u0026 more",)"
            R"("output":"line 1\nline 2\n","success":true,"duration":"1.234s",)"
            R"("started":"2025-03-01T10:15:30.12+01:00","finished":"2025-03-01T10:15:31.354+01:00"})");

  CommandRecord failed = ok;
  failed.Success = false;
  failed.Error = "exit status 3";
  failed.Output = "";
  failed.Started.offset = failed.Finished.offset = 0;
  failed.Started.nsec = failed.Finished.nsec = 0;
  // With Success false an "error" key follows "duration"; with offset 0 and no nanoseconds a time
  // ends in Z with no fraction.
  EXPECT_EQ(failed.MarshalJSON(),
            R"({"id":7,"label":"on-poor","command":"notify \"down\" \u003cnow\u003e \u0026 more",)"
            R"("output":"","success":false,"duration":"1.234s","error":"exit status 3",)"
            R"("started":"2025-03-01T09:15:30Z","finished":"2025-03-01T09:15:31Z"})");

  CommandRecord root = rec("on-recover");
  root.ID = 1;
  root.Command = "systemctl restart net";
  root.Output = "(executed as root)";
  root.Duration = "--";
  root.FromRoot = true;
  // An unset time prints as 0001-01-01T00:00:00Z, and "from_root" comes last and appears only when
  // true, as the first two records show.
  EXPECT_EQ(root.MarshalJSON(),
            R"j({"id":1,"label":"on-recover","command":"systemctl restart net","output":"(executed as root)",)j"
            R"("success":true,"duration":"--","started":"0001-01-01T00:00:00Z","finished":"0001-01-01T00:00:00Z",)"
            R"("from_root":true})");
}

}  // namespace
