// The event stream's queues, broadcast and frames, without connections.

#include "api/sse.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/command_log.hpp"

namespace orvane::api {
namespace {

quality::QualityReport reportWithScore(double score) {
  quality::QualityReport r;
  r.Score = score;
  return r;
}

StreamEvent eventWithScore(double score) { return EncodeEvent(reportWithScore(score)).value(); }

double scoreOf(const std::optional<StreamEvent>& e) {
  EXPECT_EQ(e.value().event, "quality");
  return nlohmann::json::parse(*e.value().data)["Score"].get<double>();
}

std::int64_t idOf(const std::optional<StreamEvent>& e) {
  EXPECT_EQ(e.value().event, "command");
  return nlohmann::json::parse(*e.value().data)["id"].get<std::int64_t>();
}

TEST(StreamQueue, KeepsSixteenInOrderAndDropsTheRest) {
  int wakes = 0;
  StreamQueue q([&] { ++wakes; });
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(q.Put(eventWithScore(i)), i <= 16) << i;
  // One wake-up for the whole burst: the consumer drains until empty.
  EXPECT_EQ(wakes, 1);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(scoreOf(q.Take()), i);
  EXPECT_FALSE(q.Take().has_value());
  // Emptied: the next message wakes the consumer again, and there is room again.
  EXPECT_TRUE(q.Put(eventWithScore(21)));
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(q.Put(eventWithScore(22)));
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
  const auto first = a->Take();
  const auto second = stalled->Take();
  EXPECT_EQ(idOf(first), 9);
  EXPECT_EQ(idOf(second), 9);
  EXPECT_EQ(first->data, second->data) << "encoded once, shared by both";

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

// A stream event carries at most 4 KiB of a command's output, cut between characters,
// and says how much it left out.
TEST(EncodeEvent, CommandOutputIsCappedForStreams) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string output, want;
  } cases[] = {
      {"short\n", "short\n"},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(5000, 'a'), std::string(4096, 'a') + "\n[904 bytes of output left out]\n"},
      {std::string(4095, 'a') + euro + "tail", std::string(4095, 'a') + "\n[7 bytes of output left out]\n"},
      {std::string(4095, 'a') + "\n" + std::string(10, 'b'), std::string(4095, 'a') + "\n[10 bytes of output left out]\n"},
  };
  for (const auto& c : cases) {
    commands::CommandRecord rec;
    rec.ID = 4;
    rec.Output = c.output;
    const auto event = EncodeEvent(rec);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->event, "command");
    const auto data = nlohmann::json::parse(*event->data);
    EXPECT_EQ(data["output"].get<std::string>(), c.want) << c.output.size();
    EXPECT_EQ(data["id"], 4);
  }
}

// The log's reply and events are encoded once per record and shared until the next;
// a new stream is sent the newest 16 at most.
TEST(CommandLog, EncodedOncePerChangeAndReplayedFromTheNewest) {
  commands::CommandHistory history(100);
  commands::CommandRecord rec;
  rec.Label = "on-poor";
  rec.Output = std::string(10'000, 'x');
  history.Add(rec);
  CommandLog log(&history);
  const auto first = log.Reply();
  EXPECT_EQ(*first, "[" + history.GetAll()[0].MarshalJSON() + "]\n");
  EXPECT_EQ(log.Reply(), first) << "the same bytes for every request";

  for (int i = 0; i < 20; ++i) {
    history.Add(rec);
    EXPECT_TRUE(log.Add(history.GetAll().back()).has_value());
  }
  EXPECT_FALSE(log.Add(history.GetAll().back()).has_value()) << "a record it holds already";
  const auto all = history.GetAll();
  ASSERT_EQ(all.size(), 21u);
  const auto reply = log.Reply();
  EXPECT_NE(reply, first);
  EXPECT_EQ(nlohmann::json::parse(*reply).size(), 21u);
  EXPECT_EQ(nlohmann::json::parse(*reply)[0]["output"].get<std::string>().size(), 10'000u) << "the log has it all";

  const auto replay = log.After(0);
  ASSERT_EQ(replay.size(), CommandLog::kReplayRecords);
  EXPECT_EQ(replay.front().id, 6);
  EXPECT_EQ(replay.back().id, 21);
  EXPECT_EQ(idOf(replay.back().event), 21);
  EXPECT_LT(replay.back().event.data->size(), 5'000u);
  EXPECT_EQ(log.After(19).size(), 2u);
  EXPECT_TRUE(log.After(21).empty());
  EXPECT_EQ(log.After(-5).size(), CommandLog::kReplayRecords);

  const CommandLog none(nullptr);
  EXPECT_EQ(*none.Reply(), "[]\n");
  EXPECT_TRUE(none.After(0).empty());
}

}  // namespace
}  // namespace orvane::api
