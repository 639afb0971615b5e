// The event stream's queues, broadcast and frames, without connections.

#include "api/sse.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::api {
namespace {

quality::QualityReport reportWithScore(double score) {
  quality::QualityReport r;
  r.Score = score;
  return r;
}

double scoreOf(const std::optional<StreamMessage>& m) {
  return std::get<quality::QualityReport>(m.value()).Score;
}

TEST(StreamQueue, KeepsSixteenInOrderAndDropsTheRest) {
  int wakes = 0;
  StreamQueue q([&] { ++wakes; });
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(q.Put(reportWithScore(i)), i <= 16) << i;
  // One wake-up for the whole burst: the consumer drains until empty.
  EXPECT_EQ(wakes, 1);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(scoreOf(q.Take()), i);
  EXPECT_FALSE(q.Take().has_value());
  // Emptied: the next message wakes the consumer again, and there is room again.
  EXPECT_TRUE(q.Put(reportWithScore(21)));
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(q.Put(reportWithScore(22)));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(scoreOf(q.Take()), 21);
}

TEST(StreamHub, BroadcastReachesEveryQueueAndDropsOnlyForFullOnes) {
  StreamHub hub;
  auto a = std::make_shared<StreamQueue>(nullptr);
  auto stalled = std::make_shared<StreamQueue>(nullptr);
  hub.addSSEClient(a);
  hub.addSSEClient(stalled);
  for (int i = 1; i <= 16; ++i) hub.broadcastSSE("quality", reportWithScore(i));
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(scoreOf(a->Take()), i);

  // `stalled` is full now; `a` still gets the next one.
  hub.broadcastSSE("quality", reportWithScore(17));
  EXPECT_EQ(scoreOf(a->Take()), 17);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(scoreOf(stalled->Take()), i);
  EXPECT_FALSE(stalled->Take().has_value());

  commands::CommandRecord rec;
  rec.ID = 9;
  hub.broadcastSSE("command", rec);
  EXPECT_EQ(std::get<commands::CommandRecord>(a->Take().value()).ID, 9);
  EXPECT_EQ(std::get<commands::CommandRecord>(stalled->Take().value()).ID, 9);

  // Unknown names, and a kind that does not match the name, change nothing.
  hub.broadcastSSE("Quality", reportWithScore(1));
  hub.broadcastSSE("status", reportWithScore(1));
  hub.broadcastSSE("command", reportWithScore(1));
  hub.broadcastSSE("quality", rec);
  EXPECT_FALSE(a->Take().has_value());

  hub.removeSSEClient(a);
  EXPECT_EQ(hub.clientCount(), 1u);
  hub.broadcastSSE("quality", reportWithScore(18));
  EXPECT_FALSE(a->Take().has_value());
  EXPECT_EQ(scoreOf(stalled->Take()), 18);
}

TEST(StreamHub, EventIDsAreUniqueAcrossTasks) {
  StreamHub hub;
  EXPECT_EQ(hub.nextEventID(), 1);
  EXPECT_EQ(hub.nextEventID(), 2);
  std::vector<std::int64_t> seen[4];
  {
    std::vector<std::jthread> tasks;
    for (auto& out : seen) {
      tasks.emplace_back([&hub, &out] {
        for (int i = 0; i < 1000; ++i) out.push_back(hub.nextEventID());
      });
    }
  }
  std::vector<std::int64_t> all;
  for (const auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 3);
  EXPECT_EQ(all.back(), 4002);
}

TEST(EventFrame, ExactTextOneLineOfData) {
  quality::QualityReport r;
  EXPECT_EQ(MessageFrame(5, r), "id: 5\nevent: quality\ndata: " + r.MarshalJSON() + "\n\n");

  commands::CommandRecord rec;
  rec.ID = 3;
  rec.Output = "line one\nline two\r\n<b>";
  const std::string frame = MessageFrame(12, rec);
  EXPECT_EQ(frame, "id: 12\nevent: command\ndata: " + rec.MarshalJSON() + "\n\n");
  // Control characters inside strings are escaped: the data stays one line.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 4);
  EXPECT_NE(frame.find("\\u003cb\\u003e"), std::string::npos);

  // A report that cannot be encoded makes no frame at all: an empty data field would
  // reach the page as a report it cannot read.
  EXPECT_EQ(MessageFrame(7, reportWithScore(std::nan(""))), "");
}

}  // namespace
}  // namespace orvane::api
